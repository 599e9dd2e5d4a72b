/*
 * Counts thread slots under one mutex: a finished holder's slot passes straight to the oldest
 * waiting connection, so running_ drops only when the line is empty.
 */
#include "storage/internal/upload_line.h"

namespace storage::internal {

std::optional<adoptedConnection> uploadLine::admit(adoptedConnection connection) {
  std::lock_guard lock(mutex_);
  if (running_ >= maxThreads_) {
    waiting_.push_back(std::move(connection));
    return std::nullopt;
  }
  ++running_;
  return connection;
}

std::optional<adoptedConnection> uploadLine::next() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    --running_;
    return std::nullopt;
  }
  adoptedConnection connection = std::move(waiting_.front());
  waiting_.pop_front();
  return connection;
}

}  // namespace storage::internal
