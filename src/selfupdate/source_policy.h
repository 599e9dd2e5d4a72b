// Which artifact sources the agent downloads from: HTTPS anywhere, plain HTTP
// only to this host or the private network, for the first URL and every
// redirect alike.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace selfupdate {

// "localhost", "127.0.0.1", "::1" or anything beginning "127.", after
// trimming and lower-casing.
bool isLoopbackHost(std::string_view host);
// A literal IPv4 or IPv6 address that is loopback, private or link-local
// unicast; host names never pass.
bool isPrivateIPHost(std::string_view host);
// An absolute "https" URL, or an "http" one whose host passes one of the two
// tests above. Unparsable URLs never pass.
bool usesTrustedTransport(std::string_view url);
// The download client's redirect rule.
base::Status checkDownloadRedirect(const std::string& fromUrl, const std::string& toUrl);

}  // namespace selfupdate
