// A started child process that is signalled and reaped in one place, so that
// no signal reaches a process that has since reused its id.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

namespace rootshell::internal {

class ChildProcess {
 public:
  // The process must lead its own process group (a session leader does).
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }

  // Sends the signal to the process and to its process group, unless the
  // process has been reaped. True when it was delivered to the process.
  bool signal(int sig);

  // Blocks until the process ends, reaps it and returns its wait status;
  // empty when its status could not be collected (someone else reaped it).
  std::optional<int> waitAndReap();

 private:
  const pid_t pid_;
  std::mutex mutex_;  // guards reaped_, held while signalling and reaping
  bool reaped_ = false;
};

}  // namespace rootshell::internal
