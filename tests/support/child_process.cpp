/*
 * Runs a program through posix_spawn and learns how it ended by polling waitpid. The constructor
 * prepares files, environment and signal mask and spawns at once. wait() is the one method that
 * stores the exit status; signal(), running(), stop() and the destructor go by that stored value,
 * so a pid that wait() has reaped is not signalled again. The output readers open the files by
 * path, so they work during the run and after it.
 */
#include "support/child_process.h"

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

namespace testsupport {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string outputPath, std::string errorPath,
                           std::vector<std::string> extraEnv)
    : outputPath_(std::move(outputPath)), errorPath_(std::move(errorPath)) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (auto& extra : extraEnv) env.push_back(std::move(extra));
  std::vector<char*> argvPointers;
  for (auto& arg : argv) argvPointers.push_back(arg.data());
  argvPointers.push_back(nullptr);
  // Taken only once env is complete: a later push_back could move the strings and leave these
  // pointers dangling.
  std::vector<char*> envPointers;
  for (auto& entry : env) envPointers.push_back(entry.data());
  envPointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (errorPath_ == outputPath_) {
    // One open file shared by both streams, so neither overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errorPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A child inherits the signal mask of the spawning thread. With SIGTERM blocked there, stop()
  // would use up its whole grace, so the child starts with an empty mask.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // The path is used as given, without a PATH search, and failure comes back as the return value.
  int err = posix_spawn(&pid_, argvPointers[0], &actions, &attributes, argvPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) throw std::runtime_error("spawn " + argv[0] + " failed");
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string logPath)
    : ChildProcess(std::move(argv), logPath, logPath) {}

ChildProcess::~ChildProcess() {
  // A stored status means the child is reaped and the system may have given its pid to another
  // process.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::signal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // Tested after waitpid, so a zero timeout still looks once, which running() depends on.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

int ChildProcess::stop(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  if (auto status = wait(grace)) return *status;
  signal(SIGKILL);
  return wait(std::chrono::seconds(5)).value_or(-1);
}

std::string ChildProcess::output() const { return readFile(outputPath_); }
std::string ChildProcess::errorOutput() const { return readFile(errorPath_); }

std::optional<std::string> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& matches,
                                                     std::chrono::milliseconds timeout) const {
  // Each poll reads the file again from its start, so the predicate can see the same line many
  // times and should not count its calls.
  std::optional<std::string> found;
  eventually(
      [&] {
        std::istringstream lines(output());
        for (std::string line; std::getline(lines, line);) {
          if (matches(line)) {
            found = std::move(line);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace testsupport
