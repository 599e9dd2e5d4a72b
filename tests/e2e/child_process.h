// A program of ours running beside the test, its output collected in a log
// file that the test can wait on. Stopped (SIGTERM, then SIGKILL) on scope exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class childProcess {
 public:
  // Standard output and standard error both go to logPath.
  childProcess(std::string program, std::vector<std::string> args, std::string logPath);
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const;
  // The first log line that satisfies the predicate, waiting up to `timeout`.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches,
                                         std::chrono::milliseconds timeout) const;
  // SIGTERM, then SIGKILL after the grace; returns the exit status (-1 when killed).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  bool running();

 private:
  pid_t pid_ = -1;
  std::string logPath_;
  std::optional<int> exitStatus_;
};

// Polls the condition every 50 ms until it holds or the time runs out.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace e2e
