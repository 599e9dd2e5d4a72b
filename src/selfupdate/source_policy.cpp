/*
 * Decides from the URL text alone, with no name lookup, whether a download may use it. HTTPS
 * passes for any host; for HTTP the host is cut out and tested as a loopback name, then as an IP
 * literal. Redirect targets go through the same test as first URLs.
 */
#include "selfupdate/source_policy.h"

#include <boost/url/parse.hpp>

#include "base/netip.h"
#include "base/strings.h"

namespace selfupdate {
namespace {

// The host without port or brackets. Registered names stay percent-encoded:
// "local%68ost" must not pass as localhost.
std::string hostOf(const boost::urls::url_view& url) {
  // An address loses its brackets: "[::1]" becomes "::1", the form isLoopbackHost compares with.
  if (url.host_type() == boost::urls::host_type::name) return std::string(url.encoded_host());
  return std::string(url.host_address());
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string name = base::toLowerASCII(base::trimSpace(host));
  return name == "localhost" || name == "127.0.0.1" || name == "::1" || name.starts_with("127.");
}

bool isPrivateIPHost(std::string_view host) {
  auto addr = base::netip::Addr::parse(base::trimSpace(host));
  if (!addr) return false;
  return addr->isLoopback() || addr->isPrivate() || addr->isLinkLocalUnicast();
}

bool usesTrustedTransport(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string scheme = base::toLowerASCII(parsed->scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = hostOf(*parsed);
  return isLoopbackHost(host) || isPrivateIPHost(host);
}

base::Status checkDownloadRedirect(const std::string& /*fromUrl*/, const std::string& toUrl) {
  if (usesTrustedTransport(toUrl)) return {};
  return base::fail(base::Error("control update redirect left trusted transport", base::ErrorKind::PermissionDenied));
}

}  // namespace selfupdate
