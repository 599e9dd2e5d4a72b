/*
 * Starts a program with posix_spawn, lets a test search its log, and stops it. The child is reaped
 * only in running(), which keeps the exit status that stop() and later calls read. The destructor
 * goes through stop(), and the waits rest on eventually().
 */
#include "e2e/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/testsupport.h"

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

childProcess::childProcess(std::string program, std::vector<std::string> args, std::string logPath)
    : logPath_(std::move(logPath)) {
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child applies these in order: standard output must be the log before it is copied onto
  // standard error.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int err = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Throwing here means the destructor never runs, so stop() never works with a pid_ that was not
  // spawned.
  if (err != 0) throw std::runtime_error("spawn " + program + ": " + std::to_string(err));
}

childProcess::~childProcess() { stop(); }

std::string childProcess::log() const {
  try {
    return testsupport::readFile(logPath_);
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> childProcess::waitForLine(const std::function<bool(const std::string&)>& matches,
                                                     std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  eventually(
      [&] {
        // Each poll rereads the log from its start, so a line written before the call also counts.
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);) {
          if (matches(line)) {
            found = line;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool childProcess::running() {
  // A reaped child cannot be waited for again, so the kept status answers later calls.
  if (exitStatus_) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

int childProcess::stop(std::chrono::milliseconds grace) {
  if (!running()) return *exitStatus_;
  ::kill(pid_, SIGTERM);
  if (!eventually([this] { return !running(); }, grace)) {
    ::kill(pid_, SIGKILL);
    eventually([this] { return !running(); }, 5s);
  }
  return exitStatus_.value_or(-1);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition comes first, so a zero timeout still tests it once; with 120 ms it is tested
    // at about 0, 50, 100 and 150 ms.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace e2e
