// Where the running program lives on disk.
#pragma once

#include <string>

#include "base/error.h"

namespace selfupdate {

// The running program's path as the kernel reports it (/proc/self/exe),
// also after the file was replaced on disk.
base::Result<std::string> runningProgramPath();

// The path with every symbolic link resolved; the path unchanged when that
// fails.
std::string resolveSymlinks(const std::string& path);

}  // namespace selfupdate
