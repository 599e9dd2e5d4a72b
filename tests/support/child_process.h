// A program started in the background for process-level tests, with its
// standard output and error going to files the test can read while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // argv[0] is the program path. Extra environment entries ("NAME=value")
  // are added to the test's own.
  ChildProcess(std::vector<std::string> argv, std::string outputPath, std::string errorPath,
               std::vector<std::string> extraEnv = {});
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (or 128 + signal) once it ended within the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  std::string output() const;
  std::string errorOutput() const;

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
