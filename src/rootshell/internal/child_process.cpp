#include "rootshell/internal/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace rootshell::internal {

bool ChildProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (reaped_) return false;
  // The group first: background jobs of a non-interactive shell live there.
  ::kill(-pid_, sig);
  return ::kill(pid_, sig) == 0;
}

std::optional<int> ChildProcess::waitAndReap() {
  // Wait without reaping: until the reap below, the zombie keeps the id (and
  // the group id) from being reused, so signal() stays safe.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    reaped_ = true;
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  reaped_ = true;
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace rootshell::internal
