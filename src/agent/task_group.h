// The long-lived duties the run loop starts (control supervisor, storage
// gateway): threads under one cancellation scope, given a bounded time to
// wind down when the agent stops.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace agent {

class taskGroup {
 public:
  explicit taskGroup(const base::ContextPtr& parent) : ctx_(base::Context::withCancel(parent)) {}
  // Cancels the tasks and waits for them up to the grace period; the ones
  // still running then are left to the process exit.
  ~taskGroup() { stop(std::chrono::seconds(2)); }
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  const base::ContextPtr& context() const { return ctx_; }

  void start(std::function<void(const base::ContextPtr&)> task) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    std::thread([this, task = std::move(task), ctx = ctx_, state = state_] {
      task(ctx);
      std::lock_guard lock(state->mutex);
      if (!state->abandoned) {
        std::lock_guard groupLock(mutex_);
        --running_;
        finished_.notify_all();
      }
    }).detach();
  }

  void stop(std::chrono::milliseconds grace) {
    ctx_->cancel();
    std::unique_lock lock(mutex_);
    finished_.wait_for(lock, grace, [this] { return running_ == 0; });
    lock.unlock();
    // Tasks that outlive the group must not touch it any more.
    std::lock_guard stateLock(state_->mutex);
    state_->abandoned = true;
  }

 private:
  struct sharedState {
    std::mutex mutex;
    bool abandoned = false;
  };

  base::ContextPtr ctx_;
  std::shared_ptr<sharedState> state_ = std::make_shared<sharedState>();
  std::mutex mutex_;
  std::condition_variable finished_;
  int running_ = 0;
};

}  // namespace agent
