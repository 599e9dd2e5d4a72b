#include "transport/internal/request_target.h"

#include <boost/url/parse.hpp>

#include <exception>

#include "base/crypto.h"
#include "base/strings.h"

namespace transport::internal {

base::Result<RequestTarget> parseRequestTarget(std::string_view url) {
  try {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return base::failf("parse URL: {}", parsed.error().message());
    // This parser reads "127.0.0.1.elsewhere.example:8443/x" as the address
    // 127.0.0.1 followed by a path that does not begin with "/".
    if (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) {
      return base::failf("parse URL: text after the host is neither a port nor a path");
    }
    RequestTarget target;
    target.scheme = base::toLowerASCII(parsed->scheme());
    if (target.scheme != "http" && target.scheme != "https") {
      return base::failf("unsupported protocol scheme {}", base::quote(target.scheme));
    }
    target.secure = target.scheme == "https";
    target.host = parsed->host_address();
    if (target.host.empty()) return base::failf("no Host in request URL");
    // Decoded, "%00" is a NUL that would cut the name the resolver looks up.
    if (base::hasControlCharacter(target.host)) return base::failf("request URL host contains a control character");
    target.port = parsed->has_port() ? std::string(parsed->port()) : target.secure ? "443" : "80";
    target.hostHeader = std::string(parsed->encoded_host());
    if (parsed->has_port()) target.hostHeader += ":" + target.port;
    target.origin = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) target.origin += "?" + std::string(parsed->encoded_query());
    target.absolute = target.scheme + "://" + target.hostHeader + target.origin;
    if (parsed->has_userinfo()) {
      target.basicAuth = "Basic " + base::crypto::base64Encode(parsed->user() + ":" + parsed->password());
    }
    return target;
  } catch (const std::exception& e) {
    return base::failf("parse URL: {}", e.what());
  }
}

}  // namespace transport::internal
