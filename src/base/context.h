// Cancellation scopes with optional deadlines, arranged as a tree: cancelling
// a parent cancels every child. Blocking primitives register onCancel
// callbacks to wake up (kill a child process, abort a transfer, post an Asio
// cancel).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = uint64_t;

  // The root of every tree: never cancelled, no deadline.
  static ContextPtr background();
  static ContextPtr withCancel(const ContextPtr& parent);
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this scope and its children with "context canceled".
  void cancel();
  bool done() const;
  // Empty while running; "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> err() const;
  // Convenience for Result-returning code: the error, or a generic cancellation.
  Error errOrCancelled() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Blocks until done. waitFor returns true when the context ended within the
  // wait, false when the time ran out first.
  void wait() const;
  bool waitFor(Clock::duration timeout) const;

  // Runs the callback once when the context ends (at once, on this thread,
  // when it already has). The callback must not block for long.
  CallbackId onCancel(std::function<void()> callback);
  void removeCallback(CallbackId id);

  // Exposed for the deadline timer.
  void finish(Error reason);

 private:
  struct Token {};

 public:
  Context(Token, ContextPtr parent, std::optional<Clock::time_point> deadline);

 private:
  static ContextPtr make(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;
  CallbackId parentCallback_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::optional<Error> err_;
  CallbackId nextId_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
};

// Removes an onCancel callback when it goes out of scope.
class CancelRegistration {
 public:
  CancelRegistration(const ContextPtr& ctx, std::function<void()> callback)
      : ctx_(ctx), id_(ctx->onCancel(std::move(callback))) {}
  ~CancelRegistration() { ctx_->removeCallback(id_); }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  ContextPtr ctx_;
  Context::CallbackId id_;
};

// Blocks SIGINT and SIGTERM in the calling thread (call before starting any
// other thread, so all inherit the mask) and starts a watcher that cancels
// the returned context when either arrives. The watcher absorbs every later
// stop signal too, for as long as the process lives.
ContextPtr installStopSignals();
// Restores default handling of SIGINT and SIGTERM.
void restoreStopSignals();

}  // namespace base
