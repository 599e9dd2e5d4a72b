/*
 * Turns the status word of a finished process into an exit code and an optional error. The wait
 * macros choose the case, and for a death by signal signalName() supplies the words from a table
 * indexed by signal number. Both functions are pure and keep no state.
 */
#include "rootshell/exit_status.h"

#include <sys/wait.h>

#include <array>
#include <string_view>

namespace rootshell {
namespace {

// A fixed table rather than strsignal(3): the text must not depend on the
// C library's locale or version.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

std::string signalName(int signal) {
  // Slot 0 only pads the table so that a signal's number is its index: 9 gives "killed", while 0
  // and 34 fall through to "signal 0" and "signal 34".
  if (signal > 0 && static_cast<size_t>(signal) < kSignalNames.size()) {
    return std::string(kSignalNames[static_cast<size_t>(signal)]);
  }
  return fmt::format("signal {}", signal);
}

Result resultFromWaitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Result{0, std::nullopt};
    return Result{code, base::errorf("exit status {}", code)};
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Result{-1, base::Error(std::move(text))};
  }
  // A stop status such as 0x137f is neither an exit nor a death by signal and ends up here.
  return Result{-1, base::errorf("unexpected wait status {:#x}", status)};
}

}  // namespace rootshell
