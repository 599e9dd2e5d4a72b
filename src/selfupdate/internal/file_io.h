// Descriptor-level file helpers for artifacts and program files, which may be
// large: they are always streamed through a fixed buffer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace selfupdate::internal {

// Owns a descriptor; closes it on scope exit unless close() was called.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Reports close errors (a delayed write failure shows up here).
  base::Status close(const std::string& path);

 private:
  int fd_ = -1;
};

base::Result<UniqueFd> openForReading(const std::string& path);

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
