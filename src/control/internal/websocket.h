// A client websocket connection to the Manager on Boost.Beast, kept behind
// this small interface so that Beast and Asio stay out of other headers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "control/endpoint.h"
#include "transport/proxy.h"
#include "transport/tls_policy.h"

namespace control::internal {

struct dialOptions {
  websocketEndpoint endpoint;
  // Added to the upgrade request. Values may be secrets: they never appear
  // in an error text.
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const transport::TlsPolicy> tls;  // required for a secure endpoint
  size_t readLimit = 0;                             // bytes per incoming message
  base::Duration dialLimit{};                       // resolve, connect, TLS and upgrade together
  // HTTPS_PROXY for wss, HTTP_PROXY for ws; either way through a CONNECT tunnel.
  transport::ProxySettings proxies = transport::ProxySettings::fromEnvironment();
};

// Served by an I/O thread of its own. Calls may come from any thread; the
// sends (write, ping, close) run one at a time in the order asked, each
// under its own limit, while one read may be pending beside them. A send
// past its limit leaves the connection broken: the socket is closed and
// every later call fails.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Fails with "Manager returned status %d: ..." when the Manager answered
  // the upgrade request with another status.
  static base::Result<std::shared_ptr<WebSocket>> dial(const base::ContextPtr& ctx, const dialOptions& options);

  // The next whole message, text or binary; the view stays valid until the
  // next read. Only one reader. When ctx ends first, returns its error and
  // leaves the read pending until the connection closes.
  virtual base::Result<std::string_view> read(const base::ContextPtr& ctx) = 0;
  // One text message.
  virtual base::Status write(const base::ContextPtr& ctx, std::string text, base::Duration limit) = 0;
  // A ping, and its pong within the limit. Pongs are noticed only while a
  // read is pending.
  virtual base::Status ping(const base::ContextPtr& ctx, base::Duration limit) = 0;
  // The closing handshake with status 1000 (normal closure) and no reason.
  virtual base::Status close(base::Duration limit) = 0;
};

}  // namespace control::internal
