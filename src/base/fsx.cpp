/*
 * Reads whole files, replaces files through a temporary one, and works on paths as plain text,
 * turning errno from POSIX calls into Status and Result values. A replacement creates missing
 * parents, fills a temporary beside the target, optionally flushes it, closes it, renames it, and
 * optionally flushes the directory. TempFile holds the temporary's descriptor and name along that
 * route, so an early return closes and unlinks it. The path functions touch no disk, and the
 * directory steps rely on dirName for the parent.
 */
#include "base/fsx.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

#include "base/strings.h"

namespace base::fsx {
namespace {

constexpr int kTempNameAttempts = 10000;
constexpr size_t kReadChunk = 64 * 1024;

// Each thread seeds its own engine, so no lock is needed. Numbers may repeat, for instance in a
// forked child that inherits the engine's state; the exclusive create in createTempFile settles
// such clashes.
uint32_t randomNameNumber() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

// The descriptor is gone even when close reports an error; never retry it.
Status closeDescriptor(int fd, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) return fail(Error::fromErrno(errno, "close", path));
  return {};
}

// Appends up to `limit` bytes read from fd to `out`; stops early at end of file.
Status readInto(int fd, const std::string& path, size_t limit, std::string& out) {
  while (limit > 0) {
    size_t chunk = limit < kReadChunk ? limit : kReadChunk;
    size_t used = out.size();
    // Grown first so that read fills the string's own memory, then cut back to what arrived. With
    // full reads, a 200000-byte file takes three chunks of 65536, one of 3392, and a last read of
    // 0 that ends the loop.
    out.resize(used + chunk);
    ssize_t n = ::read(fd, out.data() + used, chunk);
    if (n < 0 && errno == EINTR) {
      out.resize(used);
      continue;
    }
    if (n < 0) {
      int err = errno;
      out.resize(used);
      return fail(Error::fromErrno(err, "read", path));
    }
    out.resize(used + static_cast<size_t>(n));
    if (n == 0) break;
    limit -= static_cast<size_t>(n);
  }
  return {};
}

// The system would act on the path cut at its NUL, a shorter one than asked
// for ("/mnt/..\0/etc" would name "/").
Status refuseNul(std::string_view op, std::string_view path) {
  if (!hasNul(path)) return {};
  return fail(Error(fmt::format("{} {}: path contains NUL", op, quote(path)), ErrorKind::InvalidArgument));
}

// The size the file claims, as a hint for the buffer; 0 when unknown.
size_t sizeHint(int fd) {
  struct stat st {};
  // Only regular files have a size worth reserving for. Callers still read to end of file, so a
  // wrong hint costs memory or a reallocation, not content.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  return static_cast<size_t>(st.st_size);
}

}  // namespace

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Status UniqueFd::close(const std::string& path) {
  if (fd_ < 0) return {};
  // The member is cleared before the close, so even after an error the destructor won't close a
  // number that may already belong to another file.
  return closeDescriptor(std::exchange(fd_, -1), path);
}

Result<UniqueFd> openForReading(const std::string& path) {
  if (auto clean = refuseNul("open", path); !clean) return fail(clean.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A directory opens fine read-only, so for one the error comes from the later read.
  if (fd < 0) return fail(Error::fromErrno(errno, "open", path));
  return UniqueFd(fd);
}

void syncDirectory(const std::string& dir) {
  if (hasNul(dir)) return;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Recurses upward until a path exists, then creates directories on the way back: for "/a/b/c" with
// nothing there, "/a", "/a/b", "/a/b/c". With a trailing slash, "a/b/" has the parent "a/b", so
// the recursion creates it and the outer mkdir fails with EEXIST, which the second stat accepts.
Status mkdirAll(const std::string& path, mode_t mode) {
  if (auto clean = refuseNul("mkdir", path); !clean) return clean;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded, so errno holds no reason and the code is given by hand.
    return fail(Error::fromErrno(ENOTDIR, "mkdir", path));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto status = mkdirAll(parent, mode); !status) return status;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    int err = errno;
    // Lost a race with another creator, or the path ends in "." or "..".
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(err, "mkdir", path));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  auto file = openForReading(path);
  if (!file) return fail(file.error());
  std::string content;
  content.reserve(sizeHint(file->get()));
  if (auto status = readInto(file->get(), path, SIZE_MAX, content); !status) return fail(status.error());
  return content;
}

Result<LimitedContent> readFileLimited(const std::string& path, size_t cap) {
  auto file = openForReading(path);
  if (!file) return fail(file.error());
  LimitedContent result;
  size_t hint = sizeHint(file->get());
  result.content.reserve(hint < cap ? hint : cap);
  // The extra byte tells a full file from a larger one: with cap 10, a 10-byte file yields 10 and
  // an 11-byte file yields 11, which is then trimmed. SIZE_MAX + 1 would wrap to 0 and read
  // nothing.
  size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  if (auto status = readInto(file->get(), path, limit, result.content); !status) return fail(status.error());
  if (result.content.size() > cap) {
    result.content.resize(cap);
    result.exceeded = true;
  }
  return result;
}

TempFile::~TempFile() { discard(); }

// Both members of the source are emptied, so its destructor neither closes nor unlinks what moved
// here.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// The two members are tested separately: after close() the name still has to go, and after
// renameTo() neither is left.
void TempFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  fd_ = -1;
  path_.clear();
}

// write may accept only part of the data, so the accepted front is dropped and the rest offered
// again. Empty data succeeds without a call.
Status TempFile::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno, "write", path_));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Works through the descriptor, as sync() does, so both must come before close().
Status TempFile::chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return fail(Error::fromErrno(errno, "chmod", path_));
  return {};
}

Status TempFile::sync() {
  if (::fsync(fd_) != 0) return fail(Error::fromErrno(errno, "sync", path_));
  return {};
}

Status TempFile::close() {
  if (fd_ < 0) return {};
  return closeDescriptor(std::exchange(fd_, -1), path_);
}

Status TempFile::renameTo(const std::string& target) {
  if (auto clean = refuseNul("rename to", target); !clean) return clean;
  // Closing first lets a delayed write error stop the rename while the old target is still in
  // place.
  if (auto status = close(); !status) return status;
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return fail(Error::fromErrno(errno, "rename", path_ + " " + target));
  }
  // Cleared only after success; on failure the destructor still has the name to unlink.
  path_.clear();
  return {};
}

// Leaves the descriptor open, so a caller must copy fd() and path() before this call.
void TempFile::release() {
  fd_ = -1;
  path_.clear();
}

Result<TempFile> createTempFile(const std::string& dir, std::string_view prefix, mode_t mode) {
  std::string base = dir.empty() ? std::string(".") : dir;
  if (base.back() != '/') base.push_back('/');
  base.append(prefix);
  if (auto clean = refuseNul("createtemp", base); !clean) return fail(clean.error());
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string path = base + std::to_string(randomNameNumber());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name clash is worth another number; a missing directory, for example, would fail the
    // same way each time.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(Error::fromErrno(errno, "open", path));
    // Ownership starts before chmod, so a failure there removes the new file.
    TempFile file(fd, std::move(path));
    // Exactly the mode asked for, whatever the umask.
    if (auto status = file.chmod(mode); !status) return fail(status.error());
    return file;
  }
  return fail(Error::fromErrno(EEXIST, "createtemp", base + "*"));
}

namespace {

// Names createTempFile makes: the prefix and a decimal number.
bool isTempName(std::string_view name, std::string_view prefix) {
  // An empty prefix would match any all-digit name. The digits are not range-checked.
  if (prefix.empty() || !name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

// Best effort: a leftover that cannot be removed now goes on the next save.
void removeLeftoverTemps(const std::string& dir, std::string_view prefix) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (isTempName(entry->d_name, prefix)) ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view content, const AtomicWriteOptions& opts) {
  if (auto clean = refuseNul("write", path); !clean) return clean;
  // The temporary goes into the target's own directory because rename cannot cross file systems.
  std::string dir = dirName(path);
  if (auto status = mkdirAll(dir, opts.dirMode); !status) return status;
  // Created owner-only either way; the final mode comes before or after the write.
  mode_t createMode = opts.modeAfterWrite ? 0600 : opts.fileMode;
  auto file = createTempFile(dir, opts.tempPrefix, createMode);
  if (!file) return fail(file.error());
  if (auto status = file->writeAll(content); !status) return status;
  if (opts.modeAfterWrite) {
    if (auto status = file->chmod(opts.fileMode); !status) return status;
  }
  // Flushed before the rename; otherwise a crash could leave the new name on data that had not
  // reached the disk.
  if (opts.sync) {
    if (auto status = file->sync(); !status) return status;
  }
  if (auto status = file->renameTo(path); !status) return status;
  // By now this call's temporary bears the final name, so the sweep cannot take it.
  if (opts.removeLeftoverTemps) removeLeftoverTemps(dir, opts.tempPrefix);
  if (opts.sync) syncDirectory(dir);
  return {};
}

// Treats out as a stack of elements, with dotdot as the floor that ".." cannot pop below.
// "abc/../../def" pushes "abc", pops it, appends ".." and sets dotdot to 2, then gives "../def".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where the ".." that cannot be backed over ends
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  // The end of the path counts as a separator. A false answer for r + 1 also proves that path[r +
  // 1] exists, which the ".." test relies on.
  auto isSeparatorAt = [&](size_t i) { return i == n || path[i] == '/'; };
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && isSeparatorAt(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && isSeparatorAt(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        // Back over the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Drops the slash with the element: "abc/def" becomes "abc", while "/abc" stops at the
        // root and becomes "/".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/foo" gives "/" and not an empty string, which would clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // A leading slash in a later part does not restart the path: "a" and "/b" join to "a//b",
    // cleaned to "a/b".
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  // Returned early because cleanPath would turn "" into ".".
  if (joined.empty()) return joined;
  return cleanPath(joined);
}

}  // namespace base::fsx
