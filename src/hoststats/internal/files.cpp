/*
 * Reads files and directories through system calls and passes failures back with the path.
 * readFile() gathers the content in one growing string, while forEachLineOfFile() reuses one fixed
 * buffer and hands out lines as views into it. Both loop over readSome() until it returns 0.
 */
#include "hoststats/internal/files.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fsx.h"

namespace hoststats::internal {
namespace {

// Number of bytes read (0 at end of file), retrying interrupted reads.
base::Result<size_t> readSome(int fd, char* into, size_t capacity, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, into, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::fail(base::Error::fromErrno(errno, "read", path));
  }
}

}  // namespace

base::Result<std::string> readFile(const std::string& path) {
  auto fd = base::fsx::openForReading(path);
  if (!fd) return base::fail(fd.error());

  // Starts at one page and doubles: these files are small and claim size 0,
  // where fsx's fixed 64 KiB reads cost several times more per collection.
  std::string content;
  content.resize(4096);
  size_t used = 0;
  for (;;) {
    // Space must be made before reading: a read with no capacity returns 0 and would pass for end
    // of file.
    if (used == content.size()) {
      if (content.size() >= kMaxFileBytes) {
        return base::fail(base::Error("read " + path + ": file exceeds 16 MiB", base::ErrorKind::TooLarge));
      }
      content.resize(std::min(content.size() * 2, kMaxFileBytes));
    }
    auto n = readSome(fd->get(), content.data() + used, content.size() - used, path);
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    used += *n;
  }
  content.resize(used);
  return content;
}

base::Status forEachLineOfFile(const std::string& path,
                               const std::function<void(std::string_view line)>& onLine) {
  auto fd = base::fsx::openForReading(path);
  if (!fd) return base::fail(fd.error());

  constexpr size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kChunk);
  size_t pending = 0;  // bytes of an unfinished line at the buffer's start
  bool skippingOverlong = false;
  for (;;) {
    // The free space is never zero, because a completely filled buffer is emptied below before the
    // next round.
    auto n = readSome(fd->get(), buffer.get() + pending, kChunk - pending, path);
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    size_t filled = pending + *n;
    size_t start = 0;
    for (;;) {
      const void* found = std::memchr(buffer.get() + start, '\n', filled - start);
      if (found == nullptr) break;
      size_t end = static_cast<size_t>(static_cast<const char*>(found) - buffer.get());
      // The view points into the buffer, which later reads overwrite, so onLine must copy what it
      // wants to keep.
      if (!skippingOverlong) onLine(std::string_view(buffer.get() + start, end - start));
      // This line feed ended the overlong line; the next line is delivered again.
      skippingOverlong = false;
      start = end + 1;
    }
    pending = filled - start;
    if (pending == kChunk) {
      // A line longer than the buffer: not a line of the files read here.
      skippingOverlong = true;
      pending = 0;
    } else if (pending > 0 && start > 0) {
      // Moves the unfinished tail to the front so the next read continues it. After "ab\ncd",
      // start is 3 and the 2 bytes "cd" move to offset 0. The ranges may overlap, hence memmove.
      std::memmove(buffer.get(), buffer.get() + start, pending);
    }
  }
  // A last line without a line feed still counts, unless it is the tail of an overlong one.
  if (pending > 0 && !skippingOverlong) onLine(std::string_view(buffer.get(), pending));
  return {};
}

base::Status forEachDirectoryEntry(const std::string& path,
                                   const std::function<void(std::string_view name)>& onEntry) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return base::fail(base::Error::fromErrno(errno, "open directory", path));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    // readdir() returns null both at the end and on failure, and only a failure sets errno. It is
    // cleared on each round because onEntry may have changed it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return base::fail(base::Error::fromErrno(errno, "read directory", path));
      return {};
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    onEntry(name);
  }
}

}  // namespace hoststats::internal
