// The one way to send on a control connection: whole messages and pings,
// one at a time, each within the send limit.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "operations/settings.h"

namespace control {

namespace internal {
class WebSocket;
}

class serverControlWriter {
 public:
  serverControlWriter(std::shared_ptr<internal::WebSocket> socket, base::Duration sendLimit);

  // Sends one encoded JSON message as a text message.
  base::Status Write(const base::ContextPtr& ctx, std::string message);
  // Sends a ping and waits for its pong.
  base::Status Ping(const base::ContextPtr& ctx);
  // The closing handshake: status 1000 (normal closure), no reason.
  base::Status Close();

 private:
  std::mutex mutex_;  // held for one message, ping or close
  std::shared_ptr<internal::WebSocket> socket_;
  base::Duration sendLimit_;
};

// A send function for shells and operations that keeps the writer alive.
operations::SendFunction senderFor(std::shared_ptr<serverControlWriter> writer);

}  // namespace control
