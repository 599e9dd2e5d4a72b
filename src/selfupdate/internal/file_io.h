// Descriptor-level file helpers for artifacts and program files, which may be
// large: they are always streamed through a fixed buffer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fsx.h"

namespace selfupdate::internal {

// The shared descriptor owner, under the names the update code uses.
using base::fsx::openForReading;
using base::fsx::UniqueFd;

// Reads the file from its current offset, handing each piece to `consume`,
// until end of file or until `limit` bytes were read. Returns the bytes read.
base::Result<uint64_t> readChunks(int fd, const std::string& path, uint64_t limit,
                                  const std::function<base::Status(std::string_view chunk)>& consume);

base::Status writeAll(int fd, const std::string& path, std::string_view data);

// Copies everything from `from` to `to`.
base::Status copyAll(int from, const std::string& fromPath, int to, const std::string& toPath);

// Copies `source` to a new file `dest` (which must not exist) with exactly
// `mode`, flushed to stable storage. On failure no `dest` is left behind.
base::Status copyFileExclusive(const std::string& source, const std::string& dest, mode_t mode);

}  // namespace selfupdate::internal
