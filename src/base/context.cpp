#include "base/context.h"

#include <pthread.h>
#include <signal.h>

#include <set>
#include <thread>

namespace base {
namespace {

// One thread serves every deadline in the process, so a context with a
// deadline costs a set entry, not a thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  void add(Context::Clock::time_point when, const std::weak_ptr<Context>& ctx, const Context* key) {
    std::lock_guard lock(mutex_);
    entries_.insert(Entry{when, key, ctx});
    wake_.notify_one();
  }

  void remove(Context::Clock::time_point when, const Context* key) {
    std::lock_guard lock(mutex_);
    entries_.erase(Entry{when, key, {}});
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    const Context* key;
    std::weak_ptr<Context> ctx;
    bool operator<(const Entry& other) const {
      return when != other.when ? when < other.when : std::less<const Context*>()(key, other.key);
    }
  };

  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // Copied: the entry may be erased while the lock is released.
      const auto when = first->when;
      if (Context::Clock::now() < when) {
        wake_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context> weak = first->ctx;
      entries_.erase(first);
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->finish(deadlineExceededError());
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<Entry> entries_;
};

}  // namespace

Context::Context(Token, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  if (parent_ && parentCallback_ != 0) parent_->removeCallback(parentCallback_);
  if (deadline_ && parent_) DeadlineTimer::instance().remove(*deadline_, this);
}

ContextPtr Context::background() {
  static ContextPtr root = std::make_shared<Context>(Token{}, nullptr, std::nullopt);
  return root;
}

ContextPtr Context::make(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  // A child never outlives its parent's deadline.
  if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) deadline = parent->deadline_;
  auto ctx = std::make_shared<Context>(Token{}, parent, deadline);
  std::weak_ptr<Context> weak = ctx;
  ctx->parentCallback_ = parent->onCancel([weak, parent = parent.get()] {
    if (auto child = weak.lock()) child->finish(parent->err().value_or(cancelledError()));
  });
  if (deadline) {
    if (Clock::now() >= *deadline) {
      ctx->finish(deadlineExceededError());
    } else {
      DeadlineTimer::instance().add(*deadline, weak, ctx.get());
    }
  }
  return ctx;
}

ContextPtr Context::withCancel(const ContextPtr& parent) { return make(parent, std::nullopt); }

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return make(parent, deadline);
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return make(parent, Clock::now() + timeout);
}

void Context::cancel() { finish(cancelledError()); }

void Context::finish(Error reason) {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (err_) return;
    err_ = std::move(reason);
    callbacks.swap(callbacks_);
  }
  // Callbacks first, so a waiter that wakes finds their effects done.
  for (auto& [id, callback] : callbacks) callback();
  ended_.notify_all();
}

bool Context::done() const {
  std::lock_guard lock(mutex_);
  return err_.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

Error Context::errOrCancelled() const { return err().value_or(cancelledError()); }

void Context::wait() const {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return err_.has_value(); });
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [this] { return err_.has_value(); });
}

Context::CallbackId Context::onCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!err_) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void Context::removeCallback(CallbackId id) {
  if (id == 0) return;
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

ContextPtr installStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto root = Context::withCancel(Context::background());
  std::thread([set, root] {
    // Keeps taking stop signals until the process ends: one left pending
    // would kill the process by default handling while it winds down.
    int signal = 0;
    for (;;) {
      if (sigwait(&set, &signal) == 0) root->cancel();
    }
  }).detach();
  return root;
}

void restoreStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace base
