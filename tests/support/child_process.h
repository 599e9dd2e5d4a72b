// A program started in the background for process-level tests, with its
// standard output and error going to files the test can read while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // argv[0] is the program path. Extra environment entries ("NAME=value")
  // are added to the test's own.
  ChildProcess(std::vector<std::string> argv, std::string outputPath, std::string errorPath,
               std::vector<std::string> extraEnv = {});
  // Standard output and error interleaved in one log file.
  ChildProcess(std::vector<std::string> argv, std::string logPath);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (or 128 + signal) once it ended within the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  // SIGTERM, then SIGKILL once the grace is over; the exit status as wait()
  // gives it, or -1 when even SIGKILL did not end it in time.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  std::string output() const;
  std::string errorOutput() const;
  // The first line of standard output that satisfies the predicate, waiting
  // up to `timeout` for it to be written.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches,
                                         std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outputPath_;
  std::string errorPath_;
};

// Polls until the predicate holds or the timeout passes; returns the last result.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

}  // namespace testsupport
