/*
 * Starts a shell on a new pseudo-terminal and ties its output, input and end together in a
 * Session. Read, Write and Resize go straight to the master, while a waiter thread reaps the
 * shell, publishes its Result and then tells the master that output has ended. Kills come from
 * three places, cancellation, a failed start of the waiter and the destructor, and all go through
 * the ChildProcess, which refuses to signal once the shell is reaped.
 */
#include "rootshell/session.h"

#include <signal.h>
#include <sys/wait.h>

#include <system_error>

#include "base/strings.h"
#include "rootshell/internal/child_process.h"
#include "rootshell/internal/launch_plan.h"
#include "rootshell/internal/pty_master.h"
#include "rootshell/internal/spawn.h"

extern char** environ;

namespace rootshell {
namespace {

constexpr uint16_t kDefaultRows = 30;
constexpr uint16_t kDefaultCols = 120;
constexpr uint16_t kMinSize = 2;
constexpr uint16_t kMaxSize = 500;

bool sizeSupported(uint16_t value) { return value >= kMinSize && value <= kMaxSize; }

}  // namespace

// Kept apart from Session so that the cancellation callback can hold it alive while it signals,
// without holding the session itself.
struct Session::Process {
  explicit Process(pid_t pid) : child(pid) {}

  internal::ChildProcess child;
  // Set before the kill, so the waiter cannot reap the shell without
  // seeing it: a kill by cancellation is the caller's doing, not the
  // shell's failure.
  std::atomic<bool> cancelRequested{false};
};

base::Result<std::shared_ptr<Session>> start(const base::ContextPtr& ctx, std::string_view command, uint16_t rows,
                                             uint16_t cols, const Options& options) {
  if (auto err = ctx->err()) return base::fail(*err);
  // The shell would run the command cut at the NUL, not the one asked for.
  if (base::hasNul(command)) {
    return base::fail(base::Error("shell command contains NUL", base::ErrorKind::InvalidArgument));
  }
  // Each zero is replaced on its own: rows 0 with cols 80 gives 30 x 80.
  auto master = internal::PtyMaster::open(rows == 0 ? kDefaultRows : rows, cols == 0 ? kDefaultCols : cols);
  if (!master) return base::fail(master.error());
  auto pid = internal::spawnOnTerminal(internal::shellArguments(command, options.bashPath, options.shPath),
                                       internal::shellEnvironment(environ), (*master)->terminalPath());
  if (!pid) return base::fail(pid.error());
  std::shared_ptr<Session> session(new Session(ctx, std::move(*master), *pid));
  // On failure the shell has already been killed and reaped, so destroying the session finds
  // nothing to signal and no thread to join.
  if (auto started = session->startWaiter(); !started) return base::fail(started.error());
  return session;
}

Session::Session(const base::ContextPtr& ctx, std::unique_ptr<internal::PtyMaster> master, pid_t pid)
    : master_(std::move(master)), process_(std::make_shared<Process>(pid)) {
  std::weak_ptr<Process> weak = process_;
  cancelRegistration_ = std::make_unique<base::CancelRegistration>(ctx, [weak] {
    // A failed lock means the session and its process record are gone, and with them the shell.
    if (auto process = weak.lock()) {
      process->cancelRequested = true;
      process->child.signal(SIGKILL);
    }
  });
}

base::Status Session::startWaiter() {
  try {
    waiter_ = std::thread([this] { waitForExit(); });
    return {};
  } catch (const std::system_error& err) {
    // Without a waiter nobody would reap the shell: end it here.
    process_->child.signal(SIGKILL);
    process_->child.waitAndReap();
    return base::fail(base::errorf("start shell waiter: {}", err.what()));
  }
}

Session::~Session() {
  // Killing first bounds the join, which would otherwise last as long as the shell. The join must
  // finish before the members go, because the waiter still uses master_ and the result.
  process_->child.signal(SIGKILL);
  if (waiter_.joinable()) waiter_.join();
}

pid_t Session::pid() const { return process_->child.pid(); }

void Session::waitForExit() {
  std::optional<int> status = process_->child.waitAndReap();
  // A status that could not be collected means the process is already gone:
  // no error, exit code unknown.
  Result result = status ? resultFromWaitStatus(*status) : Result{-1, std::nullopt};
  // All three conditions are needed: a shell that exited with 3 just before the cancellation took
  // effect keeps its "exit status 3". The exit code stays -1 in either case.
  const bool killedByCancel =
      process_->cancelRequested && status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
  if (killedByCancel) result.Err.reset();
  {
    std::lock_guard lock(resultMutex_);
    result_ = std::move(result);
  }
  resultReady_.notify_all();
  // Comes after the result is published, so a reader stopped by this call finds the result already
  // there.
  master_->endOutput();
}

base::Result<size_t> Session::Read(char* buf, size_t len) { return master_->read(buf, len); }

base::Status Session::Write(std::string_view data) { return master_->writeAll(data); }

base::Status Session::Resize(Size size) {
  // Zero has no default here, unlike in start(): {0, 80} is refused.
  if (!sizeSupported(size.Rows) || !sizeSupported(size.Cols)) {
    return base::fail(base::Error("terminal size is outside the supported range", base::ErrorKind::InvalidArgument));
  }
  return master_->setWindowSize(size.Rows, size.Cols);
}

std::optional<Result> Session::waitResult(base::Duration timeout) {
  std::unique_lock lock(resultMutex_);
  // The predicate returns at once for a result that came earlier and ignores spurious wake-ups. On
  // a timeout result_ is still empty and is returned as such.
  resultReady_.wait_for(lock, timeout, [this] { return result_.has_value(); });
  return result_;
}

base::Status Session::Close() {
  if (closed_.exchange(true)) return {};
  // Close() does not wait for the shell to end: one that ignores SIGHUP runs on until it is
  // cancelled or the session is destroyed.
  process_->child.signal(SIGHUP);
  return master_->close();
}

}  // namespace rootshell
