// Swapping a staged program in place of the running one: one atomic rename,
// after the old file is kept beside it as "<path>.previous".
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace selfupdate {

// Replaces the file `runningProgramPath` leads to (symbolic links resolved,
// the links themselves kept) with a copy of `stagedPath`, with the old
// file's permission bits. Returns the message for the Manager.
base::Result<std::string> Install(const std::string& stagedPath, const std::string& runningProgramPath);

// Makes `previous` a hard link to `target`, or a copy with `mode` where
// linking fails.
base::Status snapshotCurrentBinary(const std::string& target, const std::string& previous, mode_t mode);

}  // namespace selfupdate
