// An HTTP/1.1 server on Asio and Beast for the dev Manager's two listeners:
// the Manager API over TLS (client certificates asked for, not demanded,
// and judged per endpoint) with the control websocket, and the plain admin
// API on loopback. Handlers run on a worker pool, so they may block on disk
// or wait for an agent's answer without stalling the network threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "dev-manager/http_types.h"
#include "dev-manager/listen_address.h"
#include "dev-manager/message_channel.h"

namespace devmanager {

struct tlsIdentity {
  std::string certPem;
  std::string keyPem;
  // When set, clients are asked for a certificate, which must then be
  // signed by this CA; clients without one are still let in.
  std::string clientCaPem;
};

inline constexpr base::Duration kDefaultWebsocketIdleLimit = std::chrono::seconds(60);

struct websocketRoute {
  std::vector<std::string> segments;  // the decoded path
  // Runs before the upgrade: a reply refuses it, a text names the peer.
  std::function<std::variant<httpReply, std::string>(const httpRequest&)> authorize;
  std::function<void(const std::string& peer, std::shared_ptr<messageChannel> channel)> opened;
  std::function<void(const std::string& peer, std::string_view message)> received;
  std::function<void(const std::string& peer, const messageChannel* channel)> closed;
  // A connection from which nothing arrives for this long is gone.
  base::Duration idleLimit = kDefaultWebsocketIdleLimit;
};

struct serverSettings {
  listenAddress listen;
  std::optional<tlsIdentity> tls;  // none: plain HTTP
  std::function<httpReply(const httpRequest&)> handler;
  std::optional<websocketRoute> websocket;
  size_t networkThreads = 2;
  size_t handlerThreads = 4;
};

class httpServer {
 public:
  // Binds and starts serving at once.
  static base::Result<std::unique_ptr<httpServer>> start(serverSettings settings);
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  uint16_t port() const;
  // "https://127.0.0.1:18443" or "http://...".
  std::string url() const;

  // Stops accepting, ends every connection and waits for running handlers.
  // Idempotent; the destructor calls it.
  void stop();

  struct impl;

 private:
  explicit httpServer(std::unique_ptr<impl> state);
  std::unique_ptr<impl> impl_;
};

}  // namespace devmanager
