// A Docker engine of a test's own: Debian's dockerd with its own data root,
// exec root, pid file and unix socket, leaving host networking alone
// (--iptables=false --bridge=none), stopped by PID when the object goes.
// Tests reach it through a two-line wrapper around the real client, and run
// an image imported offline from a busybox root file system.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/testsupport.h"

namespace testsupport {

class TestDockerd {
 public:
  // Installs Debian's docker.io and busybox-static through the project's
  // install script when missing. Null, with the reason set, when no engine
  // can start here.
  static std::unique_ptr<TestDockerd> start(std::string& whyNot);
  // Removes every container, stops dockerd and removes its directories.
  ~TestDockerd();
  TestDockerd(const TestDockerd&) = delete;
  TestDockerd& operator=(const TestDockerd&) = delete;

  // A program that runs `docker -H unix://<socket> "$@"`.
  const std::string& dockerWrapper() const { return wrapper_; }
  // The engine's process, for measurements.
  pid_t pid() const { return daemon_->pid(); }
  // A local image whose registry (127.0.0.1:1) refuses connections, so a
  // pull fails at once without leaving the machine and the local copy runs.
  // /usr/local/bin holds the admitted entry points, each running "$@".
  static constexpr const char* kImage = "127.0.0.1:1/ondrel-test/busybox:1";

  struct answer {
    int exitCode = -1;
    std::string output;
    std::string errors;
  };
  answer docker(std::vector<std::string> args) const;
  // Standard output trimmed; empty when the command failed.
  std::string dockerText(std::vector<std::string> args) const;

 private:
  TestDockerd() = default;
  bool launch(std::string& whyNot);
  bool importImage(std::string& whyNot);

  std::string root_;
  std::string socket_;
  std::string wrapper_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace testsupport
