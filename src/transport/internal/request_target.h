// What the client needs of a request URL: where to connect, what to put in
// the request line and the Host header.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace transport::internal {

struct RequestTarget {
  bool secure = false;     // https
  std::string scheme;      // "http" or "https"
  std::string host;        // decoded, without brackets
  std::string port;        // the URL's, else 80 or 443
  std::string hostHeader;  // host[:port] as the URL writes it
  std::string origin;      // path and query: "/api/v1/x?y=1"
  std::string absolute;    // scheme://host[:port]/path?query, for a plain proxy
  std::string basicAuth;   // "Basic ..." from user:password in the URL; empty without
};

// Other schemes fail with `unsupported protocol scheme "ftp"`.
base::Result<RequestTarget> parseRequestTarget(std::string_view url);

}  // namespace transport::internal
