// A request with a body, served on a thread of its own: the body may come
// slowly and is written to disk as it arrives, which an event loop must not
// wait for.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "storage/internal/gateway_handler.h"

namespace storage::internal {

struct connectionEnvironment {
  const storageGatewayHandler& handler;
  const std::atomic<bool>& draining;  // set once the server stops taking requests
};

// Serves the request whose complete header begins `buffered` (bytes already
// read from the socket), reading the rest of its body from the socket.
// Returns the bytes received past that request when the connection can
// carry another one; nothing when it must close. The caller owns and closes
// the socket.
std::optional<std::string> serveRequestWithBody(int fd, std::string_view buffered, const connectionEnvironment& env);

}  // namespace storage::internal
