// Re-executing the agent in place after an upgrade: same process ID, same
// arguments and environment, the program file now on disk.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace selfupdate {

// Returns only when the process image could not be replaced.
base::Status restartServerAgentProcess();

// The arguments held in /proc/<pid>/cmdline: each ends with a NUL byte.
std::vector<std::string> splitCommandLine(std::string_view raw);

// close_range(2); tests pass one that fails as old kernels do.
using closeRangeCall = int (*)(unsigned first, unsigned last, int flags);

// Sets close-on-exec on every descriptor above standard error, so that no
// file, socket or key outlives the exec.
base::Status markDescriptorsCloseOnExec(closeRangeCall closeRange = ::close_range);

}  // namespace selfupdate
