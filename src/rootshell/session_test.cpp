/*
 * Runs real shells through Session and checks their output, exit results, signals and descriptors.
 * A test typically starts a command with mustStart(), uses its printed markers to know how far it
 * has come, then ends it and looks at waitResult(). What happened to processes is read from
 * outside the session, with kill(2) and /proc. Some tests change the environment, signal settings
 * or descriptors of the test process itself and put them back.
 */
#include "rootshell/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "support/testsupport.h"

namespace rootshell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Every test shell runs under a deadline, so a broken session fails the
// test instead of hanging it.
base::ContextPtr testContext() { return base::Context::withTimeout(base::Context::background(), 10s); }

// A failed start is recorded and gives nullptr, so callers must assert on the pointer before using
// it.
std::shared_ptr<Session> mustStart(const base::ContextPtr& ctx, std::string_view command, uint16_t rows = 0,
                                   uint16_t cols = 0, const Options& options = {}) {
  auto session = start(ctx, command, rows, cols, options);
  EXPECT_TRUE(session.has_value()) << session.error().message();
  return session ? *session : nullptr;
}

// Reads until the output contains needle or ends; returns all that was read.
std::string readUntil(Session& session, std::string_view needle) {
  std::string output;
  char buf[4096];
  // The whole output is searched each time, because the needle may be split across two reads. An
  // empty needle would be found at once, so it is singled out to mean reading to the end.
  while (needle.empty() || output.find(needle) == std::string::npos) {
    auto n = session.Read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n || *n == 0) break;
    output.append(buf, *n);
  }
  return output;
}

std::string readAll(Session& session) { return readUntil(session, ""); }

// The number printed after "tag:" in the output.
pid_t numberAfter(const std::string& output, std::string_view tag) {
  // Returns 0 when the tag is missing, which callers rule out with ASSERT_GT. atoi stops at the
  // first non-digit: "job:123\r\n" gives 123.
  size_t at = output.find(tag);
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::atoi(output.c_str() + at + tag.size()));
}

// Signal 0 delivers nothing and only looks the process up. A zombie is still found, so ESRCH shows
// that it was reaped and not merely that it ended.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// An orphan is reaped by init, which may be slow (or absent in a container):
// a zombie counts as gone.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name in parentheses may itself contain ')', so the last one counts; the state letter
  // stands two characters on. In "123 (sleep) Z 1" the parenthesis is at 10 and the state at 12.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool eventuallyGone(pid_t pid) {
  // Up to 200 looks 10 ms apart, so about two seconds before giving up.
  for (int i = 0; i < 200; ++i) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Until a background job has exec'd its program, a signal may land in the
// shell's own trap handler copied into the child, and be lost at the exec.
bool eventuallyRuns(pid_t pid, std::string_view program) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // The name changes from the shell's to the program's at the exec, which is the moment waited
    // for.
    if (std::getline(comm, name) && name == program) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Sets an environment variable for one scope and puts the former state back, unsetting a variable
// that did not exist before. The old value is copied ahead of setenv, which may invalidate the
// pointer getenv returned.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Session, ReportsOutputAndExit) {
  struct Case {
    const char* command;
    const char* wantOutput;
    int wantCode;
    const char* wantErr;  // nullptr: no error
  } cases[] = {
      {"echo hi; exit 3", "hi", 3, "exit status 3"},
      {"echo fine", "fine", 0, nullptr},
      {"echo bye; kill -KILL $$", "bye", -1, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto session = mustStart(testContext(), c.command);
    ASSERT_TRUE(session);
    EXPECT_THAT(readAll(*session), HasSubstr(c.wantOutput));
    auto result = session->waitResult(5s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ExitCode, c.wantCode);
    if (c.wantErr == nullptr) {
      EXPECT_FALSE(result->Err.has_value()) << result->Err->message();
    } else {
      ASSERT_TRUE(result->Err.has_value());
      EXPECT_EQ(result->Err->message(), c.wantErr);
    }
    // Holds without polling, since the waiter publishes the result only after reaping the shell.
    EXPECT_TRUE(reaped(session->pid()));
    EXPECT_TRUE(session->Close().has_value());
  }
}

TEST(Session, OutputLeftAtExitIsStillRead) {
  auto session = mustStart(testContext(), "echo last-words; exit 3");
  ASSERT_TRUE(session);
  // Waiting for the end first makes every read below happen after it, when the text is only left
  // in the terminal's buffer.
  ASSERT_TRUE(session->waitResult(5s).has_value());
  EXPECT_THAT(readAll(*session), HasSubstr("last-words"));
  char buf[16];
  // 99 stands for an error, so a failed read cannot pass as the end of output.
  EXPECT_EQ(session->Read(buf, sizeof buf).value_or(99), 0u);
}

TEST(Session, WindowSizeDefaultsAndResizes) {
  // The read holds the shell between the two size reports until the test has resized the terminal
  // and sent a newline.
  auto session = mustStart(testContext(), "stty size; read x; stty size");
  ASSERT_TRUE(session);
  EXPECT_THAT(readUntil(*session, "30 120"), HasSubstr("30 120"));

  // In each pair one side is fine and the other lies just outside 2..500, so both dimensions and
  // both limits are tried.
  for (Size bad : {Size{1, 80}, Size{40, 1}, Size{501, 80}, Size{40, 501}}) {
    auto refused = session->Resize(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "terminal size is outside the supported range");
  }
  ASSERT_TRUE(session->Resize({40, 100}).has_value());
  ASSERT_TRUE(session->Write("\n").has_value());
  EXPECT_THAT(readAll(*session), HasSubstr("40 100"));
}

TEST(Session, StartsWithTheAskedSize) {
  // Uses the smallest and the largest size Resize() accepts; stty prints the rows first.
  auto session = mustStart(testContext(), "stty size", 2, 500);
  ASSERT_TRUE(session);
  EXPECT_THAT(readAll(*session), HasSubstr("2 500"));
}

TEST(Session, InputReachesTheProgram) {
  auto session = mustStart(testContext(), "read x; echo got:$x");
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Write("abc\n").has_value());
  // The terminal may echo the typed "abc" too, but only the program's own output has "got:" before
  // it.
  EXPECT_THAT(readAll(*session), HasSubstr("got:abc"));
}

TEST(Session, TerminalVariablesOverrideInheritedOnes) {
  // The variables must be set before the start, which reads the environment of this process at
  // that moment.
  ScopedEnv term("TERM", "dumb");
  ScopedEnv colorTerm("COLORTERM", "none");
  ScopedEnv marker("ONDREL_ROOTSHELL_MARK", "kept");
  auto session = mustStart(testContext(), "echo \"[$TERM|$COLORTERM|$ONDREL_ROOTSHELL_MARK]\"; env | grep -c TERM=");
  ASSERT_TRUE(session);
  std::string output = readAll(*session);
  EXPECT_THAT(output, HasSubstr("[xterm-256color|truecolor|kept]"));
  EXPECT_THAT(output, HasSubstr("\n2"));  // one TERM and one COLORTERM, no duplicates
}

TEST(Session, LoginShellIsBashWhenPresent) {
  testsupport::TempDir dir;
  std::string bash = dir.file("bash");
  // The script prints its arguments, so the output proves both that the file at bashPath ran and
  // that it was given -l.
  testsupport::writeScript(bash, "echo \"args:$*\"\n");
  auto session = mustStart(testContext(), "", 0, 0, Options{.bashPath = bash});
  ASSERT_TRUE(session);
  EXPECT_THAT(readAll(*session), HasSubstr("args:-l"));
}

TEST(Session, LoginShellFallsBackToShWithoutBash) {
  testsupport::TempDir dir;
  auto session = mustStart(testContext(), "", 0, 0, Options{.bashPath = dir.file("bash")});
  ASSERT_TRUE(session);
  // The arguments in cmdline each end in a NUL, which tr makes visible: sh with -l shows as
  // "/bin/sh_-l_". The final exit ends the login shell, without which readAll() would go on
  // waiting.
  ASSERT_TRUE(session->Write("tr '\\0' '_' < /proc/$$/cmdline; echo; exit\n").has_value());
  EXPECT_THAT(readAll(*session), HasSubstr("/bin/sh_-l_"));
}

TEST(Session, StartFailures) {
  // The command is not blank, so shPath is the program to run and its absence comes back from the
  // spawn as an error.
  auto missing = start(testContext(), "true", 0, 0, Options{.shPath = "/nonexistent/sh"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "start shell /nonexistent/sh: no such file or directory");

  // Cut at the NUL, the shell would run only "echo" of this command.
  using namespace std::string_literals;
  // The s suffix keeps the text after the NUL; converted from a plain literal, the view would stop
  // at "echo" and the check would have nothing to find.
  auto cut = start(testContext(), "echo\0; echo the rest"s, 0, 0);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "shell command contains NUL");

  auto ctx = base::Context::withCancel(base::Context::background());
  // Cancelled before the start, so the call fails before it opens a terminal.
  ctx->cancel();
  auto cancelled = start(ctx, "true", 0, 0);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::isCancelled(cancelled.error()));
}

TEST(Session, CancellationKillsShellAndItsBackgroundJobs) {
  auto ctx = testContext();
  // The job ignores SIGHUP, so only a kill of the whole group ends it.
  auto session = mustStart(ctx, "trap '' HUP; sleep 100 & echo job:$!; wait");
  ASSERT_TRUE(session);
  // Reading up to the newline makes sure the number is complete; a needle of "job:" could stop
  // before its digits arrived.
  pid_t job = numberAfter(readUntil(*session, "\n"), "job:");
  ASSERT_GT(job, 0);

  ctx->cancel();
  auto result = session->waitResult(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->ExitCode, -1);
  EXPECT_FALSE(result->Err.has_value()) << "a cancellation is not the shell's error";
  EXPECT_TRUE(reaped(session->pid()));
  // The job is the shell's child, not ours, so the session reaps only the shell and the job's end
  // has to be polled for.
  EXPECT_TRUE(eventuallyGone(job));
}

TEST(Session, CloseHangsUpShellAndItsBackgroundJobs) {
  // The trap turns the hang-up into exit code 7. A shell killed by SIGHUP itself would report -1
  // instead.
  auto session = mustStart(testContext(), "trap 'exit 7' HUP; sleep 100 & echo job:$!; wait");
  ASSERT_TRUE(session);
  pid_t job = numberAfter(readUntil(*session, "\n"), "job:");
  ASSERT_GT(job, 0);
  ASSERT_TRUE(eventuallyRuns(job, "sleep"));

  EXPECT_TRUE(session->Close().has_value());
  auto result = session->waitResult(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->ExitCode, 7);  // the shell's HUP trap ran
  EXPECT_TRUE(reaped(session->pid()));
  EXPECT_TRUE(eventuallyGone(job));

  EXPECT_TRUE(session->Close().has_value());
  char buf[16];
  // After the close, reading is an ordinary end of output while writing is an error.
  EXPECT_EQ(session->Read(buf, sizeof buf).value_or(99), 0u);
  auto write = session->Write("x");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message(), "pseudo-terminal is closed");
}

TEST(Session, CloseEndsABlockedRead) {
  auto ctx = testContext();
  // Ignoring SIGHUP keeps the shell running, so only the close can end the read.
  auto session = mustStart(ctx, "trap '' HUP; echo ready; sleep 100");
  ASSERT_TRUE(session);
  ASSERT_THAT(readUntil(*session, "ready"), HasSubstr("ready"));

  // Stays empty until the read has returned. The reader thread fills it, and it is looked at only
  // after the join, so it needs no lock.
  std::optional<base::Result<size_t>> blockedRead;
  std::thread reader([&] {
    char buf[64];
    blockedRead = session->Read(buf, sizeof buf);
  });
  std::this_thread::sleep_for(50ms);  // let the reader block; the test holds either way
  EXPECT_TRUE(session->Close().has_value());
  reader.join();
  ASSERT_TRUE(blockedRead.has_value());
  EXPECT_EQ(blockedRead->value_or(99), 0u);
  // A zero timeout only asks whether a result exists; none may, as the shell must still be running
  // here.
  EXPECT_FALSE(session->waitResult(0s).has_value()) << "the shell, not the close, ended the read";

  // The shell survived the hang-up, so it takes the cancellation's SIGKILL to end it.
  ctx->cancel();
  EXPECT_TRUE(session->waitResult(5s).has_value());
}

TEST(Session, DestroyingKillsAndReaps) {
  auto session = mustStart(testContext(), "trap '' HUP; sleep 100");
  ASSERT_TRUE(session);
  pid_t pid = session->pid();
  // This is the last reference, so the destructor runs here and joins the waiter; the process can
  // be checked right afterwards without polling.
  session.reset();
  EXPECT_TRUE(reaped(pid));
}

// Lists the descriptors this process has open, including the one opendir uses for the listing,
// which is closed again on return. An empty set means that the directory could not be opened.
std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  fds.erase(-1);
  return fds;
}

TEST(Session, DescriptorsStayOutOfTheShell) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 0);
  std::set<int> before = openDescriptors();
  std::string command;
  for (int fd : before) {
    // 0, 1 and 2 are skipped because in the shell they are the terminal. For descriptor 5 the
    // shell runs a test on /proc/$$/fd/5 and prints "leaked:5" if it exists.
    if (fd > 2) command += fmt::format("[ -e /proc/$$/fd/{0} ] && echo leaked:{0}; ", fd);
  }
  // "checked" shows that every test before it has run, so the lack of "leaked:" means something.
  // The read then keeps the shell alive while this side's descriptors are examined.
  command += "echo checked; read x";

  auto session = mustStart(testContext(), command);
  ASSERT_TRUE(session);
  std::string output = readUntil(*session, "checked");
  EXPECT_THAT(output, HasSubstr("checked"));
  EXPECT_THAT(output, Not(HasSubstr("leaked:")));
  // What the session keeps must not reach a program the agent execs later.
  for (int fd : openDescriptors()) {
    // Descriptors open before the start are not the session's, among them the one deliberately
    // left without close-on-exec.
    if (before.count(fd) != 0) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own directory
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_TRUE(session->Close().has_value());
  ::close(leaky);
}

// The mask of signals in a /proc/<pid>/status line such as "SigIgn:".
uint64_t signalMask(const std::string& status, std::string_view field) {
  size_t at = status.find(field);
  // All ones for a missing field, so that the checks against 0 fail when the shell printed
  // nothing, rather than pass.
  if (at == std::string::npos) return ~uint64_t{0};
  return std::strtoull(status.c_str() + at + field.size(), nullptr, 16);
}

// Signal n is bit n-1: SIGQUIT, 3, is 0x4. So bit(32) - 1 is 0x7fffffff, which covers the signals
// 1 to 31.
uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }

TEST(Session, ShellStartsWithTheAgentsSignalSettingsUndone) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigset_t old;
  // Blocked and ignored settings both survive an exec, so without the spawn attributes the shell
  // would show 0x4002 in SigBlk and have 0x1004 set in SigIgn.
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldQuit {};
  struct sigaction oldPipe {};
  sigaction(SIGQUIT, &ignore, &oldQuit);
  sigaction(SIGPIPE, &ignore, &oldPipe);

  // Builtins only: the shell blocks signals for a moment around a fork.
  auto session = mustStart(testContext(),
                           "while read -r line; do case $line in Sig*) echo \"$line\";; esac; done < /proc/$$/status");
  // Restored before the assertion, which would leave the function on failure and pass the changed
  // settings on to later tests.
  sigaction(SIGQUIT, &oldQuit, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(session);
  std::string output = readAll(*session);
  EXPECT_EQ(signalMask(output, "SigBlk:"), 0u) << output;
  // posix_spawn leaves the C library's two internal real-time signals
  // ignored; every standard signal (1..31) must be at its default.
  EXPECT_EQ(signalMask(output, "SigIgn:") & (bit(32) - 1), 0u) << output;
}

}  // namespace
}  // namespace rootshell
