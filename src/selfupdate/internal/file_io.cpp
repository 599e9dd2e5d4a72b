/*
 * Streams file contents between descriptors through one fixed buffer, so memory use does not grow
 * with file size. readChunks is the shared read loop: copyAll feeds its chunks to writeAll, and
 * copyFileExclusive adds creation, mode, flush and removal on failure. An error at any stage stops
 * the copy and is returned to the caller.
 */
#include "selfupdate/internal/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace selfupdate::internal {
namespace {

constexpr size_t kBufferSize = 128 * 1024;

}  // namespace

base::Result<uint64_t> readChunks(int fd, const std::string& path, uint64_t limit,
                                  const std::function<base::Status(std::string_view chunk)>& consume) {
  auto buffer = std::make_unique<char[]>(kBufferSize);
  uint64_t total = 0;
  while (total < limit) {
    // Compared as 64-bit values before the cast, so a huge limit is not cut short. With a limit of
    // 300 KiB and full reads, the sizes asked for are 128, 128 and 44 KiB.
    size_t want = limit - total < kBufferSize ? static_cast<size_t>(limit - total) : kBufferSize;
    ssize_t n = ::read(fd, buffer.get(), want);
    // An interrupted read delivered nothing, so it is repeated with the total unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno(errno, "read", path));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The view points into the buffer that the next read overwrites, so consume must finish with
    // it before returning.
    if (auto status = consume(std::string_view(buffer.get(), static_cast<size_t>(n))); !status) {
      return base::fail(status.error());
    }
  }
  return total;
}

base::Status writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno(errno, "write", path));
    // A write may accept less than asked: if 60 of 100 bytes go out, the loop continues with the
    // last 40.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status copyAll(int from, const std::string& fromPath, int to, const std::string& toPath) {
  // The limit is out of practical reach, so the copy ends at end of file.
  auto copied = readChunks(from, fromPath, UINT64_MAX, [&](std::string_view chunk) {
    return writeAll(to, toPath, chunk);
  });
  if (!copied) return base::fail(copied.error());
  return {};
}

namespace {

base::Status copyIntoNewFile(const std::string& source, const std::string& dest, mode_t mode, bool& created) {
  auto in = openForReading(source);
  if (!in) return base::fail(in.error());
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno, "open", dest));
  // Set right after the exclusive open succeeds: later failures remove dest, while a file that
  // already existed is left alone.
  created = true;
  UniqueFd out(fd);
  // Exactly the mode asked for, whatever the umask.
  if (::fchmod(out.get(), mode) != 0) return base::fail(base::Error::fromErrno(errno, "chmod", dest));
  if (auto status = copyAll(in->get(), source, out.get(), dest); !status) return status;
  if (::fsync(out.get()) != 0) return base::fail(base::Error::fromErrno(errno, "sync", dest));
  return out.close(dest);
}

}  // namespace

base::Status copyFileExclusive(const std::string& source, const std::string& dest, mode_t mode) {
  bool created = false;
  auto status = copyIntoNewFile(source, dest, mode, created);
  if (!status && created) ::unlink(dest.c_str());
  return status;
}

}  // namespace selfupdate::internal
