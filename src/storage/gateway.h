// The storage data-plane gateway: plain HTTP on the node's storage listen
// address, serving whole objects under the node root as
//   GET|HEAD|PUT|DELETE /v1/storage/<pool>/object/<object>
// Holders of the gateway key may do all four; holders of a capability token
// may read the one object it names.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace storage {

inline constexpr uint64_t kStorageObjectLimit = uint64_t{8} << 30;  // 8 GiB

struct gatewaySettings {
  std::string listen;    // ":18480" for every address, "127.0.0.1:0" for a free port
  std::string key;       // the gateway key, as configured
  std::string nodeRoot;  // objects live in <root>/<pool>/objects/<object>.blob
  uint64_t objectLimit = kStorageObjectLimit;
  // How long running requests may go on once shutdown begins.
  std::chrono::milliseconds shutdownGrace = std::chrono::seconds(5);
};

// A running gateway. One thread accepts; one event loop per processor serves
// the connections, and an upload that carries the key gets one of a bounded
// number of threads while it lasts (the others wait in line).
class gatewayServer {
 public:
  // Checks the node root, binds the listen address and starts accepting.
  static base::Result<std::unique_ptr<gatewayServer>> start(const gatewaySettings& settings);
  ~gatewayServer();
  gatewayServer(const gatewayServer&) = delete;
  gatewayServer& operator=(const gatewayServer&) = delete;

  uint16_t port() const { return port_; }

  // Serves until the context ends (then shuts down and returns no error) or
  // accepting fails for good (then shuts down and returns that error).
  base::Status serve(const base::ContextPtr& ctx);

  // Stops accepting, closes idle connections, lets running requests finish
  // within the grace period and then cuts them off. Idempotent.
  void shutdown();

  struct state;

 private:
  gatewayServer(std::shared_ptr<state> shared, uint16_t port);

  std::shared_ptr<state> shared_;
  std::thread acceptor_;
  uint16_t port_;
  bool stopped_ = false;
};

// The gateway task of the run loop: off (no error) when the listen address
// or the key is blank; otherwise serves until the context ends. onListening,
// when given, learns the bound port before serving starts.
base::Status runStorageGateway(const base::ContextPtr& ctx, const gatewaySettings& settings,
                               const std::function<void(uint16_t port)>& onListening = {});

}  // namespace storage
