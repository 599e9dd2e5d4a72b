// Where the control websocket is dialled: the Manager URL with the connect
// path, "ws" for "http" and "wss" for "https".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace control {

inline constexpr std::string_view kConnectPath = "/api/v1/infrastructure/connect";

struct websocketEndpoint {
  bool secure = false;
  std::string host;        // name or address, without IPv6 brackets
  std::string port;        // the URL's, else 80 or 443
  std::string hostHeader;  // host[:port] as the URL writes it
  std::string target;      // path and query
  std::string url;         // "wss://manager.example/api/v1/infrastructure/connect"
};

base::Result<websocketEndpoint> controlEndpoint(std::string_view managerURL);

}  // namespace control
