/*
 * Starts real programs through run() and resolves names through lookPath(), then checks exit
 * codes, captured output, error texts and what is left of the processes. A test fills an Options,
 * often with shell(), hands it to run() and reads the Outcome; message() turns the status into
 * text that can be compared. Whether a process is really gone is read from /proc or asked of
 * waitpid. The environment, the current directory and signal settings belong to the test process
 * itself, so tests that change them put the old state back, environment variables through
 * ScopedEnv.
 */
#include "base/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/testsupport.h"

namespace base::proc {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Anything slower than this means the runner hung; the calls under test
// normally finish well below a second.
constexpr auto kHangBound = 10s;

// Words appended to argv after the script become $0, $1 and so on inside it.
Options shell(std::string script) {
  Options options;
  options.argv = {"/bin/sh", "-c", std::move(script)};
  return options;
}

// Success gives an empty text, so one comparison covers both outcomes and shows the reason when
// they differ.
std::string message(const Outcome& outcome) { return outcome.status ? "" : outcome.status.error().message(); }

// A process that is gone or only a zombie no longer runs.
bool running(pid_t pid) {
  // A pid that no longer exists has no stat file, so the read fails and the process counts as
  // gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // blanks or ')'. Searching from the right finds the real end: in "42 (a) b) S 1" the last ')' is
  // followed by a blank and then S.
  size_t close = line.rfind(')');
  // A line too short to hold a state yields '?', which counts as running, so odd content can't
  // pass for a dead process.
  char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
  return state != 'Z' && state != 'X';
}

// Polls, because waitpid works only for our own children and this is also used for grandchildren.
// The state is looked at before the clock, so a process already gone gives true even when the wait
// is zero.
bool stopsRunningWithin(pid_t pid, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sets an environment variable for the lifetime of the object. It keeps the name as a bare
// pointer, so the name must outlive it, as string literals do. Two objects for the same variable
// must end in reverse order, or the wrong value stays behind.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, as the memory getenv points to may change with the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again, since set to empty is not the same as
    // unset.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// In the scripts $$ is the pid of the shell itself, so the very process that run() started dies
// from the signal. Such a death has no exit status, which is why -1 is expected together with the
// signal's name.
TEST(Run, ExitStatusAndSignalsBecomeErrors) {
  struct Case {
    const char* script;
    int exitCode;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", 3, "exit status 3"},
      {"kill -TERM $$", -1, "signal: terminated"},
      {"kill -KILL $$", -1, "signal: killed"},
      {"kill -HUP $$", -1, "signal: hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome outcome = run(shell(c.script));
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(message(outcome), c.error);
    EXPECT_GT(outcome.pid, 0);
  }
}

// A failing exit must not throw away what the child wrote before it, and the two streams must stay
// apart.
TEST(Run, OutputComesBackWithTheFailure) {
  Outcome outcome = run(shell("echo partial; echo why >&2; exit 2"));
  EXPECT_EQ(message(outcome), "exit status 2");
  EXPECT_EQ(outcome.output, "partial\n");
  EXPECT_EQ(outcome.errorOutput, "why\n");
}

// The writes alternate between the streams. With a pipe for each, the reader could not tell which
// write came first, so the expected order needs both streams to share one.
TEST(Run, CombinedOutputKeepsWriteOrder) {
  Options options = shell("echo 1; echo 2 >&2; echo 3; echo 4 >&2");
  options.outputMode = OutputMode::Combined;
  Outcome outcome = run(options);
  ASSERT_TRUE(outcome.status) << message(outcome);
  EXPECT_EQ(outcome.output, "1\n2\n3\n4\n");
  EXPECT_EQ(outcome.errorOutput, "");
}

// Compares sizes rather than content: each case says how many bytes go to each stream, how many
// are kept and whether that counts as a cut.
TEST(Run, CapsEachStreamAtItsLimit) {
  struct Case {
    OutputMode mode;
    size_t outBytes;
    size_t errBytes;
    // Zero means no limit: the last case expects its whole 1 MiB back, uncut.
    size_t cap;
    bool marker;
    size_t wantOut;  // kept bytes before any marker
    bool outCut;
    // Stays 0 for combined cases, where both streams land in output.
    size_t wantErr;
    bool errCut;
  };
  const Case cases[] = {
      // Exactly the cap is not a cut; one byte more is.
      {OutputMode::Separate, 100, 0, 100, true, 100, false, 0, false},
      {OutputMode::Separate, 101, 0, 100, true, 100, true, 0, false},
      {OutputMode::Separate, 99, 0, 100, false, 99, false, 0, false},
      {OutputMode::Separate, 101, 0, 100, false, 100, true, 0, false},
      // Each stream has its own cap when separate.
      {OutputMode::Separate, 50, 150, 100, true, 50, false, 100, true},
      // Combined counts both streams together.
      {OutputMode::Combined, 60, 60, 100, false, 100, true, 0, false},
      {OutputMode::Combined, 50, 50, 100, true, 100, false, 0, false},
      // Far more than the cap and than a pipe buffer: the child must not block.
      {OutputMode::Separate, 1 << 20, 1 << 20, 131072, true, 131072, true, 131072, true},
      {OutputMode::Combined, 1 << 20, 0, 0, false, 1 << 20, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "out " << c.outBytes << " err " << c.errBytes << " cap " << c.cap
                                    << " combined " << (c.mode == OutputMode::Combined));
    // Reading /dev/zero through head gives an exact byte count, and tr makes the bytes printable.
    // Standard error is written after standard output has finished, so the combined case of 60 and
    // 60 bytes with cap 100 keeps 60 of the first and 40 of the second.
    Options options = shell("head -c \"$1\" /dev/zero | tr '\\0' o; head -c \"$2\" /dev/zero | tr '\\0' e >&2");
    // The first word after the script becomes $0, so "sh" fills that place and the two sizes
    // arrive as $1 and $2.
    options.argv.insert(options.argv.end(), {"sh", std::to_string(c.outBytes), std::to_string(c.errBytes)});
    options.outputMode = c.mode;
    options.outputCap = c.cap;
    options.truncationMarker = c.marker;
    // A child blocked on a full pipe then shows up as a failed status instead of stalling the test
    // program.
    options.timeLimit = kHangBound;
    Outcome outcome = run(options);
    ASSERT_TRUE(outcome.status) << message(outcome);
    std::string marker(kTruncationMarker);
    // The marker comes on top of the cap: 101 bytes with cap 100 give 100 plus the marker's
    // length, or just 100 when the marker is off.
    EXPECT_EQ(outcome.output.size(), c.wantOut + (c.outCut && c.marker ? marker.size() : 0));
    EXPECT_EQ(outcome.errorOutput.size(), c.wantErr + (c.errCut && c.marker ? marker.size() : 0));
    EXPECT_EQ(outcome.output.ends_with(marker), c.outCut && c.marker);
    EXPECT_EQ(outcome.errorOutput.ends_with(marker), c.errCut && c.marker);
    // One flag covers both streams and is set with the marker off too, so a cut can be noticed
    // without searching the text.
    EXPECT_EQ(outcome.truncated, c.outCut || c.errCut);
  }
}

TEST(Run, FeedsStandardInput) {
  struct Case {
    const char* name;
    // Having no input and having empty input are separate cases, though cat sees the end of its
    // input at once in both.
    std::optional<std::string> input;
    std::vector<std::string> argv;
    std::string want;
  };
  // 1 MiB in and out at once: a runner that writes all input before reading
  // would deadlock against cat's full output pipe.
  std::string large(1 << 20, 'i');
  // /bin/true exits without reading, so most of the large input finds no reader. Writing to such a
  // pipe fails with EPIPE or raises SIGPIPE, and neither may turn the run into a failure or end
  // the test process.
  const Case cases[] = {
      {"small", std::string("hello\n"), {"/bin/cat"}, "hello\n"},
      {"large", large, {"/bin/cat"}, large},
      {"none reads /dev/null", std::nullopt, {"/bin/cat"}, ""},
      {"empty", std::string(), {"/bin/cat"}, ""},
      {"ignored by the child", large, {"/bin/true"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.argv = c.argv;
    options.stdinText = c.input;
    options.timeLimit = kHangBound;
    Outcome outcome = run(options);
    ASSERT_TRUE(outcome.status) << message(outcome);
    EXPECT_EQ(outcome.output.size(), c.want.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both texts, which can be 1 MiB
    // each.
    EXPECT_TRUE(outcome.output == c.want);
  }
}

TEST(Run, TimeLimitKillsAndReapsTheChild) {
  // With exec the shell becomes the sleep, so the process to be killed is the direct child and no
  // grandchild holds the pipes. The next test covers the other situation.
  Options options = shell("echo before; exec sleep 30");
  options.timeLimit = 200ms;
  auto started = std::chrono::steady_clock::now();
  Outcome outcome = run(options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHangBound);
  ASSERT_FALSE(outcome.status);
  EXPECT_EQ(message(outcome), "context deadline exceeded");
  EXPECT_TRUE(isDeadlineExceeded(outcome.status.error()));
  // What was written before the kill is still delivered.
  EXPECT_EQ(outcome.output, "before\n");
  EXPECT_EQ(outcome.exitCode, -1);
  // Reaped: no zombie remains and the pid is no longer our child.
  EXPECT_FALSE(running(outcome.pid));
  // WNOHANG keeps this from blocking if the child were still alive. The result -1 with ECHILD says
  // that run() has already collected it.
  EXPECT_EQ(::waitpid(outcome.pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Run, TimeLimitKillsGrandchildrenHoldingThePipes) {
  TempDir tmp;
  std::string pidFile = tmp.file("grandchild");
  // The background sleep inherits the shell's output pipe. Killing the shell alone would leave
  // that pipe open for 30 seconds, so a reader waiting for its end would miss the bound. The pid
  // goes through a file because the output is compared exactly.
  Options options = shell("sleep 30 & echo $! > " + pidFile + "; echo started; wait");
  options.timeLimit = 300ms;
  auto started = std::chrono::steady_clock::now();
  Outcome outcome = run(options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHangBound);
  EXPECT_EQ(message(outcome), "context deadline exceeded");
  EXPECT_EQ(outcome.output, "started\n");
  pid_t grandchild = std::stoi(testsupport::readFile(pidFile));
  // The grandchild is not our child, so its end can only be observed, and it may come shortly
  // after run() returns.
  EXPECT_TRUE(stopsRunningWithin(grandchild, 5s));
}

// The shell exits at once while the sleep keeps the output pipe open. No time limit is set, so a
// runner that waited for the end of the pipe instead of the child's exit would take 30 seconds.
TEST(Run, BackgroundGrandchildDoesNotHoldTheRunnerAfterExit) {
  Options options = shell("sleep 30 & echo $!");
  auto started = std::chrono::steady_clock::now();
  Outcome outcome = run(options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHangBound);
  EXPECT_TRUE(outcome.status) << message(outcome);
  ASSERT_FALSE(outcome.output.empty());
  // The output is the pid and a newline; stoi stops at the newline.
  pid_t grandchild = std::stoi(outcome.output);
  // Left running on purpose: the program may start daemons. Clean up here.
  ::kill(grandchild, SIGKILL);
}

TEST(Run, CancellationFromAnotherThreadEndsTheRun) {
  auto ctx = Context::withCancel(Context::background());
  // A jthread joins when destroyed, so an assertion that leaves the test early does not destroy a
  // joinable thread, which would terminate the program.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  Options options;
  options.argv = {"sleep", "30"};
  options.ctx = ctx;
  auto started = std::chrono::steady_clock::now();
  Outcome outcome = run(options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHangBound);
  ASSERT_FALSE(outcome.status);
  // Being cancelled and running out of time must stay distinguishable, although both end the child
  // early.
  EXPECT_TRUE(isCancelled(outcome.status.error()));
  EXPECT_EQ(message(outcome), "context canceled");
  EXPECT_FALSE(running(outcome.pid));
}

// Here the limit comes from the context while timeLimit is left alone; the reported text is the
// same as for a time limit.
TEST(Run, ContextDeadlineReportsDeadlineExceeded) {
  Options options;
  options.argv = {"sleep", "30"};
  options.ctx = Context::withTimeout(Context::background(), 100ms);
  Outcome outcome = run(options);
  EXPECT_EQ(message(outcome), "context deadline exceeded");
}

// The context is cancelled before run() is called. Pid 0 in the outcome shows that no child was
// started, not even one killed at once.
TEST(Run, EndedContextStartsNothing) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  Options options;
  options.argv = {"/bin/true"};
  options.ctx = ctx;
  Outcome outcome = run(options);
  EXPECT_EQ(message(outcome), "context canceled");
  EXPECT_EQ(outcome.pid, 0);
}

TEST(Run, StartFailuresSayWhy) {
  TempDir tmp;
  // Without an execute bit the file exists but can't be started, which separates "permission
  // denied" from "no such file".
  testsupport::writeFile(tmp.file("plain"), "#!/bin/sh\n", 0644);
  struct Case {
    std::vector<std::string> argv;
    std::string workDir;
    std::string error;
    ErrorKind kind;
  };
  // A name without a slash fails in the PATH search and is reported with "exec:", while a path
  // with a slash fails at the start itself and is reported with "fork/exec". A bad work directory
  // is blamed on chdir, so the message does not point at the program.
  const Case cases[] = {
      {{"ondrel-no-such-program"}, "", "exec: \"ondrel-no-such-program\": executable file not found in $PATH",
       ErrorKind::NotFound},
      {{tmp.file("missing")}, "", "fork/exec " + tmp.file("missing") + ": no such file or directory",
       ErrorKind::NotFound},
      {{tmp.file("plain")}, "", "fork/exec " + tmp.file("plain") + ": permission denied",
       ErrorKind::PermissionDenied},
      {{}, "", "exec: no command", ErrorKind::InvalidArgument},
      {{"/bin/true"}, tmp.file("nowhere"), "chdir " + tmp.file("nowhere") + ": no such file or directory",
       ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Options options;
    options.argv = c.argv;
    options.workDir = c.workDir;
    Outcome outcome = run(options);
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(message(outcome), c.error);
    EXPECT_TRUE(outcome.status.error().is(c.kind));
    // No pid is reported for any failed start, including those the system refuses only at exec.
    EXPECT_EQ(outcome.pid, 0);
  }
}

// A program just written is still open for writing in any child another
// thread started meanwhile, until that child closes what it inherited: it
// runs once the writer lets go, and a writer that never does is reported.
TEST(Run, ProgramStillOpenForWritingRunsOnceTheWriterLetsGo) {
  TempDir tmp;
  std::string program = tmp.file("just-written");
  testsupport::writeScript(program, "echo ran\n");
  Options options;
  options.argv = {program};

  // Linux refuses to execute a file that is open for writing, with ETXTBSY. O_CLOEXEC keeps this
  // descriptor out of the program being started, so closing it here is enough to free the file.
  int writer = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::thread letGo([writer] {
    std::this_thread::sleep_for(50ms);
    ::close(writer);
  });
  Outcome ran = run(options);
  // Joined before the assertion, which returns on failure and would otherwise destroy a joinable
  // std::thread.
  letGo.join();
  ASSERT_TRUE(ran.status) << message(ran);
  EXPECT_EQ(ran.output, "ran\n");

  int keeper = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(keeper, 0);
  // This writer stays open for the whole call, so run() has to give up by itself.
  Outcome refused = run(options);
  ::close(keeper);
  EXPECT_EQ(message(refused), "fork/exec " + program + ": text file busy");
}

TEST(Run, NulAnywhereRefusesTheRunAndNamesOnlyWhere) {
  using namespace std::string_literals;
  TempDir tmp;
  // Created only if the program runs, so its absence at the end proves that none of the cases
  // started it.
  std::string record = tmp.file("ran");
  // Records that it ran; it must never run with an entry cut short.
  std::string program = tmp.file("record");
  testsupport::writeScript(program, "echo \"$@\" > " + record + "\n");
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> extraEnv;
    std::string workDir;
    std::string error;
  };
  // Arguments are counted without the program, so argv[2] is argument 2; environment entries are
  // counted from 1. The messages give the position and not the value, which may be secret. The s
  // suffix keeps the bytes after the NUL, which a plain literal would lose on conversion to
  // std::string.
  const Case cases[] = {
      {{program, "safe", "tok\0secret"s}, {}, "", "exec " + quote(program) + ": argument 2 contains NUL"},
      {{program}, {"A=1", "TOKEN=tok\0secret"s}, "", "exec " + quote(program) + ": environment entry 2 contains NUL"},
      {{program}, {}, tmp.path() + "\0secret"s, "exec " + quote(program) + ": work directory contains NUL"},
      {{program + "\0secret"s}, {}, "", "exec: program path contains NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Options options;
    options.argv = c.argv;
    options.extraEnv = c.extraEnv;
    options.workDir = c.workDir;
    Outcome outcome = run(options);
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(message(outcome), c.error);
    EXPECT_TRUE(outcome.status.error().is(ErrorKind::InvalidArgument));
    EXPECT_EQ(outcome.pid, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(record)) << testsupport::readFile(record);
}

TEST(Run, ChildGetsWorkDirAndMergedEnvironment) {
  TempDir tmp;
  // Both variables are set in this process, so the child can get them only by inheritance.
  ScopedEnv inherited("ONDREL_TEST_INHERITED", "kept");
  ScopedEnv replaced("ONDREL_TEST_REPLACED", "old");
  Options options = shell("pwd; echo $ONDREL_TEST_INHERITED $ONDREL_TEST_REPLACED $ONDREL_TEST_ADDED");
  options.workDir = tmp.path();
  // An entry here wins over an inherited variable of the same name: the child must see "new", not
  // "old".
  options.extraEnv = {"ONDREL_TEST_REPLACED=new", "ONDREL_TEST_ADDED=added"};
  Outcome outcome = run(options);
  ASSERT_TRUE(outcome.status) << message(outcome);
  EXPECT_EQ(outcome.output, tmp.path() + "\nkept new added\n");
}

// A descriptor without the close-on-exec flag survives exec, so it has to be closed on the way to
// the child; just 0, 1 and 2 may be left.
TEST(Run, ChildSeesOnlyStandardDescriptors) {
  // Opened without close-on-exec, as a careless library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Outcome outcome = run(shell("ls /proc/$$/fd"));
  ::close(leaky);
  ASSERT_TRUE(outcome.status) << message(outcome);
  EXPECT_EQ(outcome.output, "0\n1\n2\n");
}

TEST(Run, ChildStartsWithDefaultSignalHandling) {
  // The agent blocks SIGTERM in every thread and may ignore SIGPIPE; neither
  // may reach the programs it starts.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previousMask;
  // Blocked signals and ignored signals both survive fork and exec, so the child would start with
  // them unless they are reset.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previousMask), 0);
  auto previousPipe = ::signal(SIGPIPE, SIG_IGN);

  // If SIGTERM were still blocked it would stay pending, the sleep would run its 5 seconds and the
  // shell would exit normally. That is shorter than the time limit, so the wrong message shows the
  // cause.
  Options terminated = shell("kill -TERM $$; sleep 5");
  terminated.timeLimit = kHangBound;
  Outcome termOutcome = run(terminated);
  Options piped = shell("kill -PIPE $$; sleep 5");
  piped.timeLimit = kHangBound;
  Outcome pipeOutcome = run(piped);

  ::signal(SIGPIPE, previousPipe);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  EXPECT_EQ(message(termOutcome), "signal: terminated");
  EXPECT_EQ(message(pipeOutcome), "signal: broken pipe");
}

TEST(LookPath, FollowsGoRules) {
  TempDir tmp;
  std::string bin = tmp.file("bin");
  std::string empty = tmp.file("empty");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  testsupport::writeScript(bin + "/prog", "exit 0\n");
  testsupport::writeFile(bin + "/plain", "", 0644);
  // Directories usually carry execute bits too, so checking the mode alone would accept this one
  // as a program.
  ASSERT_EQ(::mkdir((bin + "/dirprog").c_str(), 0755), 0);
  // The directory without any match comes first, so the search has to go on to the second entry.
  ScopedEnv path("PATH", empty + ":" + bin);

  struct Case {
    std::string name;
    std::string want;   // the path found, when found
    std::string error;  // otherwise
  };
  // For a bare name, an unsuitable file is passed over and the result is just "not found". For a
  // name with a slash there is no search, so the real reason is given: "plain" is not found, but
  // its full path is "permission denied".
  const Case cases[] = {
      {"prog", bin + "/prog", ""},
      {bin + "/prog", bin + "/prog", ""},
      {"plain", "", "exec: \"plain\": executable file not found in $PATH"},
      {"dirprog", "", "exec: \"dirprog\": executable file not found in $PATH"},
      {"", "", "exec: \"\": executable file not found in $PATH"},
      {bin + "/missing", "", "exec: \"" + bin + "/missing\": stat " + bin + "/missing: no such file or directory"},
      {bin + "/plain", "", "exec: \"" + bin + "/plain\": permission denied"},
      {bin + "/dirprog", "", "exec: \"" + bin + "/dirprog\": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = lookPath(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.want);
      // found() must agree with lookPath() in both branches.
      EXPECT_TRUE(found(c.name));
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_FALSE(found(c.name));
    }
  }
  EXPECT_TRUE(isNotFound(lookPath("plain").error()));
}

TEST(LookPath, EmptyEntryMeansCurrentDirectory) {
  TempDir tmp;
  testsupport::writeScript(tmp.file("here"), "exit 0\n");
  std::string previous = std::filesystem::current_path();
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  std::optional<Result<std::string>> leading;
  std::optional<Result<std::string>> trailing;
  {
    // A colon at the start of PATH leaves an empty first entry; the second block does the same at
    // the end.
    ScopedEnv path("PATH", ":/nonexistent");
    leading = lookPath("here");
  }
  {
    ScopedEnv path("PATH", "/nonexistent:");
    trailing = lookPath("here");
  }
  // The current directory belongs to the whole process, so it is put back before the checks that
  // may leave the test early.
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  ASSERT_TRUE(*leading);
  // The first star opens the optional, the second the Result. The name comes back as given, with
  // no directory in front.
  EXPECT_EQ(**leading, "here");
  ASSERT_TRUE(*trailing);
  EXPECT_EQ(**trailing, "here");
}

TEST(LookPath, RunFindsBareNamesOnPath) {
  TempDir tmp;
  testsupport::writeScript(tmp.file("ondrel-fake-tool"), "echo \"fake $*\"\n");
  ScopedEnv path("PATH", tmp.path() + ":/usr/bin:/bin");
  Options options;
  // In the script $* joins the arguments with blanks, so "a" and "b c" print as "a b c".
  options.argv = {"ondrel-fake-tool", "a", "b c"};
  Outcome outcome = run(options);
  ASSERT_TRUE(outcome.status) << message(outcome);
  EXPECT_EQ(outcome.output, "fake a b c\n");
}

}  // namespace
}  // namespace base::proc
