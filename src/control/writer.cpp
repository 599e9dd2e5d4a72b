#include "control/writer.h"

#include "control/internal/websocket.h"

namespace control {

serverControlWriter::serverControlWriter(std::shared_ptr<internal::WebSocket> socket, base::Duration sendLimit)
    : socket_(std::move(socket)), sendLimit_(sendLimit) {}

base::Status serverControlWriter::Write(const base::ContextPtr& ctx, std::string message) {
  std::lock_guard lock(mutex_);
  return socket_->write(ctx, std::move(message), sendLimit_);
}

base::Status serverControlWriter::Ping(const base::ContextPtr& ctx) {
  std::lock_guard lock(mutex_);
  return socket_->ping(ctx, sendLimit_);
}

base::Status serverControlWriter::Close() {
  std::lock_guard lock(mutex_);
  return socket_->close(sendLimit_);
}

operations::SendFunction senderFor(std::shared_ptr<serverControlWriter> writer) {
  return [writer = std::move(writer)](const base::ContextPtr& ctx, std::string message) {
    return writer->Write(ctx, std::move(message));
  };
}

}  // namespace control
