// Opening the TCP stream of a Manager connection: straight to the host, or
// to a proxy and through a CONNECT tunnel. Shared by the HTTP client and the
// control websocket. This header brings in Asio: include it only from the
// .cpp files that already speak Asio.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "transport/proxy.h"

namespace transport {

struct StreamRoute {
  std::string host;  // the target, without brackets
  std::string port;
  std::optional<ProxyServer> proxy;  // none: a direct connection
  // With a proxy: open a CONNECT tunnel to the target (else the stream ends
  // at the proxy, for a plain request in absolute form).
  bool tunnel = true;
};

// Resolves and connects `socket` (close-on-exec) and opens the tunnel when
// the route asks for one. Errors name the step and its peer, never proxy
// credentials: "connect 10.0.0.1:443: connection refused", "proxy
// 10.0.0.2:3128 refused the tunnel to manager:443: 407 Proxy Authentication
// Required". To abort, cancel the resolver and close the socket; the
// coroutine then returns an error that the caller replaces with its reason.
boost::asio::awaitable<base::Status> openStream(boost::asio::ip::tcp::socket& socket,
                                                boost::asio::ip::tcp::resolver& resolver, const StreamRoute& route);

// System error texts in lower case, as the platform's tools print them.
std::string describeSystemError(const boost::system::error_code& ec);

}  // namespace transport
