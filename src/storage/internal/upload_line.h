// Bounds the threads that receive upload bodies. An upload that finds every
// thread busy waits in line, holding its socket but no thread, and the next
// thread to finish takes it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "storage/internal/loop_connection.h"

namespace storage::internal {

class uploadLine {
 public:
  explicit uploadLine(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

  // The connection back when a thread may start for it (the caller then
  // holds a thread slot); nothing when it was put in line.
  std::optional<adoptedConnection> admit(adoptedConnection connection);
  // Called by a slot holder done with its connection: the next one in line,
  // keeping the slot, or nothing, giving the slot up.
  std::optional<adoptedConnection> next();

 private:
  const size_t maxThreads_;
  std::mutex mutex_;
  size_t running_ = 0;
  std::deque<adoptedConnection> waiting_;
};

}  // namespace storage::internal
