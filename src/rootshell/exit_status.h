// How a shell process ended, in the words the Manager shows to its users.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace rootshell {

struct Result {
  // The exit status 0..255, or -1 when a signal ended the process or its
  // end could not be observed.
  int ExitCode = 0;
  // "exit status N" for a non-zero exit, "signal: <name>" for a signal.
  std::optional<base::Error> Err;
};

// Translates a wait(2) status of a process that has ended.
Result resultFromWaitStatus(int status);

// The lower-case description of a signal ("hangup", "killed"); "signal N"
// for a number without one.
std::string signalName(int signal);

}  // namespace rootshell
