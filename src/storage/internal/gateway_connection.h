// HTTP/1.1 framing for one accepted gateway connection.
#pragma once

#include <atomic>
#include <chrono>

#include "storage/internal/gateway_handler.h"

namespace storage::internal {

struct connectionEnvironment {
  const storageGatewayHandler& handler;
  int wakeFd;  // readable once the server drains
  const std::atomic<bool>& draining;
};

// Serves requests on the socket until the peer leaves, a request cannot be
// read, the server drains, or the socket is shut down from outside. The
// caller owns and closes the socket.
void serveGatewayConnection(int fd, const connectionEnvironment& env, std::chrono::steady_clock::time_point acceptedAt);

}  // namespace storage::internal
