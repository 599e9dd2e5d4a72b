// The hand-over between a caller that waits and the I/O thread that
// finishes its operation.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace control::internal {

// Always held by shared_ptr: a cancellation callback may still be running
// when the waiter has returned.
class Completion : public std::enable_shared_from_this<Completion> {
 public:
  // Called once, on the I/O thread.
  void finish(base::Status status);

  // Until the operation finished; when ctx ends first, its error, and the
  // operation counts as abandoned.
  base::Status wait(const base::ContextPtr& ctx);
  base::Status wait();

  // The caller gave up before the operation started: it need not run.
  bool abandoned() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  bool abandoned_ = false;
  base::Status status_;
};

}  // namespace control::internal
