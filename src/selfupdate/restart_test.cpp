/*
 * Runs a real restart in a forked child and checks what survives it, then tests the descriptor
 * marking and the argument splitting in process. The child re-executes this same test binary; a
 * namespace-scope initializer in the new image sees the report variable, writes process ID,
 * descriptor state and arguments to a file, and exits with 0. The parent waits for that exit
 * before it compares the report with its own view.
 */
#include "selfupdate/restart.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/testsupport.h"

namespace selfupdate {
namespace {

// Both variables are set before the fork, and the exec passes the environment on, so their arrival
// also shows that the environment was kept.
constexpr const char* kReportEnv = "ONDREL_SELFUPDATE_RESTART_REPORT";
constexpr const char* kDescriptorEnv = "ONDREL_SELFUPDATE_RESTART_FD";

std::string readOwnCommandLine() {
  std::string text;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  // Files under /proc do not tell their length in advance, so read until nothing more comes.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// When restartServerAgentProcess starts this test program again, the new
// image writes down what it received and exits before any test runs.
bool reportRestartIfAsked() {
  const char* report = std::getenv(kReportEnv);
  if (report == nullptr) return false;
  const char* descriptor = std::getenv(kDescriptorEnv);
  int fd = descriptor != nullptr ? std::atoi(descriptor) : -1;
  // F_GETFD fails on a descriptor that is not open. With no descriptor named, fd is -1 and counts
  // as closed.
  bool inherited = ::fcntl(fd, F_GETFD) != -1;
  std::string text = "pid=" + std::to_string(::getpid()) + "\nfd=" + (inherited ? "open" : "closed") +
                     "\nargs=" + readOwnCommandLine();
  if (FILE* out = std::fopen(report, "w")) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  ::_exit(0);
}

[[maybe_unused]] const bool restartReported = reportRestartIfAsked();

TEST(RestartServerAgentProcess, ReplacesTheImageKeepingPidArgumentsAndEnvironmentButNoDescriptors) {
  testsupport::TempDir dir;
  std::string report = dir.file("report");
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  ::setenv(kReportEnv, report.c_str(), 1);
  ::setenv(kDescriptorEnv, std::to_string(leaky).c_str(), 1);

  pid_t child = ::fork();
  if (child == 0) {
    auto restarted = restartServerAgentProcess();
    ::_exit(restarted ? 2 : 3);
  }
  ::unsetenv(kReportEnv);
  ::unsetenv(kDescriptorEnv);
  ::close(leaky);
  // Checked only after the variables are unset, so that a failed fork does not leave them to later
  // tests.
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3: restart failed in the child";

  EXPECT_EQ(testsupport::readFile(report),
            "pid=" + std::to_string(child) + "\nfd=closed\nargs=" + readOwnCommandLine());
}

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(MarkDescriptorsCloseOnExec, FallsBackToTheDescriptorListWithoutCloseRange) {
  // Kernels before 5.11 know close_range without CLOSE_RANGE_CLOEXEC (EINVAL)
  // or not at all (ENOSYS).
  for (int err : {ENOSYS, EINVAL}) {
    SCOPED_TRACE(err);
    int first = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    int second = ::dup(first);
    ASSERT_GE(first, 3);
    ASSERT_GE(second, 3);
    // Static, because a lambda must capture nothing to convert to the plain function pointer
    // closeRangeCall.
    static int failWith;
    failWith = err;
    auto marked = markDescriptorsCloseOnExec([](unsigned, unsigned, int) {
      errno = failWith;
      return -1;
    });
    EXPECT_TRUE(marked) << marked.error().message();
    EXPECT_TRUE(closeOnExec(first));
    EXPECT_TRUE(closeOnExec(second));
    EXPECT_FALSE(closeOnExec(STDERR_FILENO));
    ::close(first);
    ::close(second);
  }
}

TEST(SplitCommandLine, EveryArgumentEndsWithANulByte) {
  using namespace std::string_literals;
  EXPECT_THAT(splitCommandLine("agent\0--state\0/var/lib/x\0"s),
              ::testing::ElementsAre("agent", "--state", "/var/lib/x"));
  // The second NUL directly follows the first, so the search finds it at 0 and stores an empty
  // argument.
  EXPECT_THAT(splitCommandLine("agent\0\0--flag\0"s), ::testing::ElementsAre("agent", "", "--flag"));
  EXPECT_THAT(splitCommandLine("agent"), ::testing::ElementsAre("agent"));
  EXPECT_THAT(splitCommandLine(""), ::testing::IsEmpty());
}

}  // namespace
}  // namespace selfupdate
