/*
 * Turns the Manager URL into the pieces a websocket dial needs. The connect path is appended as
 * text before parsing, so a base path in the URL stays in front of it. Scheme and host are checked
 * first; then the scheme is swapped in the parsed URL, and the final text is taken from that same
 * object.
 */
#include "control/endpoint.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/strings.h"

namespace control {

base::Result<websocketEndpoint> controlEndpoint(std::string_view managerURL) {
  const std::string text = std::string(managerURL) + std::string(kConnectPath);
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return base::failf("parse Manager URL {}: {}", base::quote(text), parsed.error().message());
  boost::urls::url url(*parsed);

  const std::string scheme = base::toLowerASCII(url.scheme());
  websocketEndpoint endpoint;
  if (scheme == "https") {
    endpoint.secure = true;
  } else if (scheme != "http") {
    return base::failf("unsupported Manager URL scheme {}", base::quote(scheme));
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return base::failf("parse Manager URL {}: missing host", base::quote(text));
  }

  url.set_scheme(endpoint.secure ? "wss" : "ws");
  // host() would keep the brackets of an IPv6 literal, so [::1] is read through its address form,
  // ::1.
  if (url.host_type() == boost::urls::host_type::ipv6) {
    endpoint.host = std::string(url.encoded_host_address());
  } else {
    endpoint.host = url.host();
  }
  // A colon with no digits after it counts as no port and gets the default.
  endpoint.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : (endpoint.secure ? "443" : "80");
  endpoint.hostHeader = std::string(url.encoded_host_and_port());
  endpoint.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) endpoint.target += "?" + std::string(url.encoded_query());
  endpoint.url = std::string(url.buffer());
  return endpoint;
}

}  // namespace control
