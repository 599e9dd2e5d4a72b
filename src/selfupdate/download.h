// Fetching an artifact: the transport it travels over and the one-pass copy
// of its body to disk and into the hash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fsx.h"
#include "transport/http_client.h"
#include "transport/http_transport.h"

namespace selfupdate {

// Both blank: the platform's defaults (system roots, proxies from the
// environment). Otherwise TLS 1.2 at least, the trimmed server name expected
// of every host contacted, and the CA file's certificates, when given, as the
// only trusted roots.
base::Result<std::shared_ptr<transport::HttpTransport>> downloadTransport(const std::string& caPath,
                                                                          std::string_view serverName);

// 30 minutes for everything; redirects only over trusted transport.
transport::HttpClient newDownloadClient(std::shared_ptr<transport::HttpTransport> transport);

// GETs the URL and writes the body to `file` while hashing it. A status
// outside 200..299 and a body over `maxBytes` are errors; the file is left
// open for the caller.
base::Result<base::crypto::Sha256Digest> downloadArtifact(const base::ContextPtr& ctx,
                                                          const transport::HttpClient& client,
                                                          const std::string& url, base::fsx::TempFile& file,
                                                          uint64_t maxBytes);

}  // namespace selfupdate
