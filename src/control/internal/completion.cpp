#include "control/internal/completion.h"

namespace control::internal {

void Completion::finish(base::Status status) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    status_ = std::move(status);
  }
  changed_.notify_all();
}

base::Status Completion::wait(const base::ContextPtr& ctx) {
  base::CancelRegistration wake(ctx, [self = shared_from_this()] {
    // Taking the lock orders the wake-up after the waiter's check.
    std::lock_guard lock(self->mutex_);
    self->changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return finished_ || ctx->done(); });
  if (finished_) return status_;
  abandoned_ = true;
  return base::fail(ctx->errOrCancelled());
}

base::Status Completion::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return finished_; });
  return status_;
}

bool Completion::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

}  // namespace control::internal
