#include "base/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "base/fsx.h"
#include "base/strings.h"

extern char** environ;

namespace base::proc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 32 * 1024;
// How long output is still collected once the child is gone (exited or
// killed) while something else, such as a background grandchild, holds the
// pipes open.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);
// Poll period for noticing the exit when the kernel offers no pidfd.
constexpr auto kExitPollPeriod = std::chrono::milliseconds(10);
// How long a program that is still open for writing is tried again.
constexpr auto kTextBusyPatience = std::chrono::milliseconds(1000);

using fsx::UniqueFd;

// ---- program lookup -------------------------------------------------------

Error lookPathError(std::string_view name, Error cause) {
  std::string message = "exec: " + quote(name) + ": " + cause.message();
  return Error::withCause(std::move(message), std::move(cause));
}

Status findExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat", path));
  if (S_ISDIR(st.st_mode)) return fail(Error::fromErrno(EISDIR, ""));
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return {};
  int err = errno;
  if (err != ENOSYS && err != EPERM) return fail(Error::fromErrno(err, ""));
  // No effective-id check available: fall back to the mode bits.
  if ((st.st_mode & 0111) != 0) return {};
  return fail(Error::fromErrno(EACCES, ""));
}

// "" has no entries; "a:" has "a" and "".
std::vector<std::string_view> splitPathList(std::string_view list) {
  std::vector<std::string_view> entries;
  if (list.empty()) return entries;
  size_t begin = 0;
  for (;;) {
    size_t colon = list.find(':', begin);
    entries.push_back(list.substr(begin, colon == std::string_view::npos ? colon : colon - begin));
    if (colon == std::string_view::npos) return entries;
    begin = colon + 1;
  }
}

Result<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  return lookPath(program);
}

// ---- pipes and spawning ---------------------------------------------------

// Keeps our descriptors off 0, 1 and 2 (taken when the daemon runs with them
// closed), where the child's dup2 would be a no-op that leaves close-on-exec set.
Status liftAboveStandardStreams(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return fail(Error::fromErrno(errno, "dup pipe"));
  fd = UniqueFd(moved);
  return {};
}

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::fromErrno(errno, "fcntl"));
  return {};
}

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

enum class ParentEnd { Read, Write };

// The parent's end is made non-blocking: it is the one we poll.
Result<Pipe> makePipe(ParentEnd parentEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno, "pipe"));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (auto status = liftAboveStandardStreams(pipe.readEnd); !status) return fail(status.error());
  if (auto status = liftAboveStandardStreams(pipe.writeEnd); !status) return fail(status.error());
  int polled = parentEnd == ParentEnd::Read ? pipe.readEnd.get() : pipe.writeEnd.get();
  if (auto status = setNonBlocking(polled); !status) return fail(status.error());
  return pipe;
}

std::string_view variableName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view name = variableName(*entry);
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [&](const std::string& e) { return variableName(e) == name; });
    if (!replaced) env.emplace_back(*entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> nullTerminated(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

// The child's ends of the pipes; -1 for stdin means /dev/null.
struct ChildStreams {
  int input = -1;
  int output = -1;
  int errors = -1;
};

Result<pid_t> spawn(const std::string& program, const Options& options, const ChildStreams& streams) {
  SpawnSetup setup;
  int rc = 0;
  auto step = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  if (streams.input >= 0) {
    step(posix_spawn_file_actions_adddup2(&setup.actions, streams.input, STDIN_FILENO));
  } else {
    step(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  }
  step(posix_spawn_file_actions_adddup2(&setup.actions, streams.output, STDOUT_FILENO));
  step(posix_spawn_file_actions_adddup2(&setup.actions, streams.errors, STDERR_FILENO));
  if (!options.workDir.empty()) step(posix_spawn_file_actions_addchdir_np(&setup.actions, options.workDir.c_str()));
  // Descriptors another thread or library opened without close-on-exec.
  step(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));

  // A fresh signal state: we block or ignore signals (SIGTERM, SIGPIPE) that
  // the program must see with their defaults. Its own group, so that a kill
  // reaches its children too.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  step(posix_spawnattr_setsigmask(&setup.attr, &none));
  step(posix_spawnattr_setsigdefault(&setup.attr, &all));
  step(posix_spawnattr_setpgroup(&setup.attr, 0));
  step(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  if (rc != 0) return fail(Error::fromErrno(rc, "prepare to start", program));

  std::vector<char*> argv = nullTerminated(options.argv);
  std::vector<std::string> envStorage;
  std::vector<char*> envPointers;
  char** envp = environ;
  if (!options.extraEnv.empty()) {
    envStorage = mergedEnvironment(options.extraEnv);
    envPointers = nullTerminated(envStorage);
    envp = envPointers.data();
  }
  pid_t pid = 0;
  rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
  // A program written a moment ago (a staged upgrade, say) is still open for
  // writing in any child that another thread started in the meantime, until
  // that child closes its inherited descriptors: the kernel refuses to run it
  // only that long.
  auto waited = std::chrono::milliseconds(0);
  for (auto pause = std::chrono::milliseconds(1); rc == ETXTBSY && waited < kTextBusyPatience; pause *= 2) {
    pause = std::min(pause, kTextBusyPatience - waited);
    std::this_thread::sleep_for(pause);
    waited += pause;
    rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
  }
  if (rc != 0) return fail(Error::fromErrno(rc, "fork/exec", program));
  return pid;
}

// Called directly: this C library's header lacks C++ linkage for the wrapper.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The parent's ends of a started child.
struct Child {
  pid_t pid = 0;
  UniqueFd pidfd;  // invalid when the kernel has no pidfd_open
  UniqueFd input;
  UniqueFd output;
  UniqueFd errors;
};

Status checkWorkDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "chdir", dir));
  if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno(ENOTDIR, "chdir", dir));
  return {};
}

// Stdin only when there is input to feed; stderr only when kept apart.
struct ChildPipes {
  Pipe input;
  Pipe output;
  Pipe errors;
};

Result<ChildPipes> makeChildPipes(const Options& options) {
  ChildPipes pipes;
  if (options.stdinText) {
    auto input = makePipe(ParentEnd::Write);
    if (!input) return fail(input.error());
    pipes.input = std::move(*input);
  }
  auto output = makePipe(ParentEnd::Read);
  if (!output) return fail(output.error());
  pipes.output = std::move(*output);
  if (options.outputMode == OutputMode::Separate) {
    auto errors = makePipe(ParentEnd::Read);
    if (!errors) return fail(errors.error());
    pipes.errors = std::move(*errors);
  }
  return pipes;
}

// The child would see such an entry cut at the NUL, so it would run with
// something other than what was asked. The error names the entry's
// position only: arguments and environment entries may be secrets.
Status refuseNul(const Options& options) {
  auto refused = [&](std::string_view what) {
    std::string message = fmt::format("exec {}: {} contains NUL", quote(options.argv[0]), what);
    return fail(Error(std::move(message), ErrorKind::InvalidArgument));
  };
  if (hasNul(options.argv[0])) return fail(Error("exec: program path contains NUL", ErrorKind::InvalidArgument));
  for (size_t i = 1; i < options.argv.size(); ++i) {
    if (hasNul(options.argv[i])) return refused(fmt::format("argument {}", i));
  }
  for (size_t i = 0; i < options.extraEnv.size(); ++i) {
    if (hasNul(options.extraEnv[i])) return refused(fmt::format("environment entry {}", i + 1));
  }
  if (hasNul(options.workDir)) return refused("work directory");
  return {};
}

Result<Child> start(const Options& options) {
  if (options.argv.empty() || options.argv[0].empty()) {
    return fail(Error("exec: no command", ErrorKind::InvalidArgument));
  }
  if (auto clean = refuseNul(options); !clean) return fail(clean.error());
  if (options.ctx && options.ctx->done()) return fail(options.ctx->errOrCancelled());
  auto program = resolveProgram(options.argv[0]);
  if (!program) return fail(program.error());
  if (!options.workDir.empty()) {
    if (auto status = checkWorkDir(options.workDir); !status) return fail(status.error());
  }

  auto pipes = makeChildPipes(options);
  if (!pipes) return fail(pipes.error());
  ChildStreams streams{pipes->input.readEnd.get(), pipes->output.writeEnd.get(),
                       pipes->errors.writeEnd.valid() ? pipes->errors.writeEnd.get() : pipes->output.writeEnd.get()};

  auto pid = spawn(*program, options, streams);
  if (!pid) return fail(pid.error());

  Child child;
  child.pid = *pid;
  // The child stays unreaped until we wait for it, so its pid cannot be reused here.
  child.pidfd = UniqueFd(openPidfd(*pid));
  child.input = std::move(pipes->input.writeEnd);
  child.output = std::move(pipes->output.readEnd);
  child.errors = std::move(pipes->errors.readEnd);
  // The child's ends close here; we see end of file once the child's side is gone.
  return child;
}

// ---- supervision ----------------------------------------------------------

// Collects one stream up to the cap and drops the rest.
class Capture {
 public:
  Capture(std::string& sink, size_t cap) : sink_(sink), cap_(cap) {}

  // Reads what is there; false at end of file or on a read error.
  bool readOnce(int fd) {
    std::array<char, kReadChunk> buffer;
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    size_t got = static_cast<size_t>(n);
    size_t keep = got;
    if (cap_ != 0) keep = std::min(got, cap_ - std::min(cap_, sink_.size()));
    sink_.append(buffer.data(), keep);
    if (keep < got) cut_ = true;
    return true;
  }

  bool cut() const { return cut_; }

 private:
  std::string& sink_;
  size_t cap_;
  bool cut_ = false;
};

// Blocks SIGPIPE in this thread while we feed the child's stdin, so that a
// child that stops reading gives EPIPE instead of killing the agent.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &previous_);
  }
  ~SigpipeBlock() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec immediately {};
        sigtimedwait(&pipeSet_, nullptr, &immediately);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipeSet_;
  sigset_t previous_;
  bool wasPending_ = false;
};

int pollTimeoutMs(Clock::time_point now, std::optional<Clock::time_point> until) {
  if (!until) return -1;
  if (*until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

bool exitedWithoutReaping(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

Result<int> reap(pid_t pid) {
  int waitStatus = 0;
  while (::waitpid(pid, &waitStatus, 0) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno(errno, "wait"));
  }
  return waitStatus;
}

class Supervisor {
 public:
  Supervisor(Child& child, const Options& options, Outcome& outcome)
      : child_(child),
        options_(options),
        outcome_(outcome),
        output_(outcome.output, options.outputCap),
        errors_(outcome.errorOutput, options.outputCap),
        input_(options.stdinText ? std::string_view(*options.stdinText) : std::string_view()) {
    if (options.timeLimit > Duration::zero()) {
      limitAt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(options.timeLimit);
    }
  }

  void run() {
    std::optional<SigpipeBlock> sigpipe;
    if (child_.input.valid()) sigpipe.emplace();
    auto wake = std::make_shared<UniqueFd>();
    std::optional<CancelRegistration> registration;
    if (options_.ctx) {
      *wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      // The callback may still run after deregistration, so it keeps the
      // eventfd alive itself.
      registration.emplace(options_.ctx, [wake] {
        uint64_t one = 1;
        if (::write(wake->get(), &one, sizeof one) < 0) {
        }
      });
    }
    if (input_.empty()) child_.input.reset();
    loop(wake->get());
    child_.input.reset();
    child_.output.reset();
    child_.errors.reset();
    finish();
  }

 private:
  void loop(int wakeFd) {
    for (;;) {
      auto now = Clock::now();
      if (gone_) {
        if (!child_.output.valid() && !child_.errors.valid()) return;
        if (now >= drainUntil_) return;
      } else if (auto reason = interruption(now)) {
        ::kill(-child_.pid, SIGKILL);
        endedBy_ = std::move(reason);
        markGone(now);
        continue;
      }
      pollOnce(now, wakeFd);
      if (!gone_ && !child_.pidfd.valid() && exitedWithoutReaping(child_.pid)) markGone(Clock::now());
    }
  }

  std::optional<Error> interruption(Clock::time_point now) const {
    if (limitAt_ && now >= *limitAt_) return deadlineExceededError();
    if (options_.ctx && options_.ctx->done()) return options_.ctx->errOrCancelled();
    return std::nullopt;
  }

  void markGone(Clock::time_point now) {
    gone_ = true;
    drainUntil_ = now + kDrainGrace;
    child_.input.reset();
  }

  void pollOnce(Clock::time_point now, int wakeFd) {
    std::array<pollfd, 5> fds{};
    size_t count = 0;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
    };
    watch(child_.output.get(), POLLIN);
    watch(child_.errors.get(), POLLIN);
    watch(child_.input.get(), POLLOUT);
    if (!gone_) {
      watch(child_.pidfd.get(), POLLIN);
      watch(wakeFd, POLLIN);
    }
    int timeout = pollTimeoutMs(now, gone_ ? std::optional(drainUntil_) : limitAt_);
    if (!gone_ && !child_.pidfd.valid()) {
      int period = static_cast<int>(kExitPollPeriod.count());
      timeout = timeout < 0 ? period : std::min(timeout, period);
    }
    if (::poll(fds.data(), count, timeout) <= 0) return;  // timeout or EINTR: the loop re-checks
    for (size_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == child_.output.get()) {
        if (!output_.readOnce(fd)) child_.output.reset();
      } else if (fd == child_.errors.get()) {
        if (!errors_.readOnce(fd)) child_.errors.reset();
      } else if (fd == child_.input.get()) {
        feedInput();
      } else if (fd == child_.pidfd.get()) {
        markGone(Clock::now());
      }
      // The wake eventfd needs no handling: the loop checks the context.
    }
  }

  void feedInput() {
    ssize_t n = ::write(child_.input.get(), input_.data(), input_.size());
    if (n < 0) {
      // EPIPE: the child stopped reading, which is its business.
      if (errno != EINTR && errno != EAGAIN) child_.input.reset();
      return;
    }
    input_.remove_prefix(static_cast<size_t>(n));
    if (input_.empty()) child_.input.reset();
  }

  void finish() {
    if (output_.cut() || errors_.cut()) outcome_.truncated = true;
    if (options_.truncationMarker) {
      if (output_.cut()) outcome_.output.append(kTruncationMarker);
      if (errors_.cut()) outcome_.errorOutput.append(kTruncationMarker);
    }
    auto waitStatus = reap(child_.pid);
    if (!waitStatus) {
      outcome_.status = fail(waitStatus.error());
      return;
    }
    if (WIFEXITED(*waitStatus)) outcome_.exitCode = WEXITSTATUS(*waitStatus);
    if (endedBy_) {
      outcome_.status = fail(*endedBy_);
    } else if (!WIFEXITED(*waitStatus) || WEXITSTATUS(*waitStatus) != 0) {
      outcome_.status = fail(Error(describeWaitStatus(*waitStatus)));
    }
  }

  Child& child_;
  const Options& options_;
  Outcome& outcome_;
  Capture output_;
  Capture errors_;
  std::string_view input_;
  std::optional<Clock::time_point> limitAt_;
  bool gone_ = false;  // exited, or killed by us
  Clock::time_point drainUntil_;
  std::optional<Error> endedBy_;
};

std::string signalName(int signal) {
  // Go's names are the C library's descriptions with a lower-case first
  // letter, except where the first word is an abbreviation ("CPU", "I/O").
  const char* description = signal > 0 && signal < 32 ? sigdescr_np(signal) : nullptr;
  if (description == nullptr) return fmt::format("signal {}", signal);
  std::string name = description;
  bool abbreviation = name.size() > 1 && (std::isupper(static_cast<unsigned char>(name[1])) || name[1] == '/');
  if (!abbreviation) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

Outcome run(const Options& options) {
  Outcome outcome;
  auto child = start(options);
  if (!child) {
    outcome.status = fail(child.error());
    return outcome;
  }
  outcome.pid = child->pid;
  Supervisor(*child, options, outcome).run();
  return outcome;
}

Result<std::string> lookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (auto status = findExecutable(file); !status) return fail(lookPathError(name, status.error()));
    return file;
  }
  const char* pathVariable = std::getenv("PATH");
  for (std::string_view dir : splitPathList(pathVariable != nullptr ? pathVariable : "")) {
    // The shell's rule: an empty entry is the current directory.
    std::string candidate = fsx::joinPath({dir.empty() ? std::string_view(".") : dir, file});
    if (findExecutable(candidate)) return candidate;
  }
  return fail(lookPathError(name, Error("executable file not found in $PATH", ErrorKind::NotFound)));
}

bool found(std::string_view name) { return lookPath(name).has_value(); }

std::string describeWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return fmt::format("exit status {}", WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    std::string text = "signal: " + signalName(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(waitStatus)) return "stop signal: " + signalName(WSTOPSIG(waitStatus));
  return fmt::format("unknown wait status {}", waitStatus);
}

}  // namespace base::proc
