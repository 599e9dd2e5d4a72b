// File helpers: owned descriptors, whole-file reads, atomic replacement
// through a temporary file and rename, RAII temporary files, and lexical path
// handling.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::fsx {

// Creates the directory and any missing parents. Existing directories keep
// their mode; new ones get `mode` less the umask.
Status mkdirAll(const std::string& path, mode_t mode);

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
  bool valid() const { return fd_ >= 0; }
  // Closes without reporting; for descriptors whose close cannot lose data.
  void reset();
  // Reports close errors (a delayed write failure shows up here).
  Status close(const std::string& path);

 private:
  int fd_ = -1;
};

Result<UniqueFd> openForReading(const std::string& path);

// Flushes a directory's entries, after a rename into it, to stable storage.
// Best effort: the rename already happened, and some file systems refuse to
// sync directories.
void syncDirectory(const std::string& dir);

Result<std::string> readFile(const std::string& path);

struct LimitedContent {
  std::string content;    // at most the cap
  bool exceeded = false;  // the file holds more than the cap
};
// Reads at most `cap` bytes plus one to learn whether the file is larger.
Result<LimitedContent> readFileLimited(const std::string& path, size_t cap);

// A file created exclusively under a fresh random name. Until it is renamed
// into place or released, destruction closes it and removes the name.
class TempFile {
 public:
  TempFile() = default;
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  Status writeAll(std::string_view data);
  Status chmod(mode_t mode);
  Status sync();
  // Reports close errors (a delayed write failure shows up here).
  Status close();
  // Closes the file if still open and moves it over `target`; afterwards the
  // object no longer owns a name.
  Status renameTo(const std::string& target);
  // Keeps the file on disk and gives up ownership of the descriptor too.
  void release();

 private:
  void discard();

  int fd_ = -1;
  std::string path_;
};

// Creates dir/prefix<random decimal> with exactly `mode`, retrying on name
// collisions. The directory must exist.
Result<TempFile> createTempFile(const std::string& dir, std::string_view prefix, mode_t mode);

struct AtomicWriteOptions {
  std::string_view tempPrefix;  // hidden, names the purpose: ".server-agent-state-"
  mode_t dirMode = 0700;        // for directories that have to be created
  mode_t fileMode = 0600;
  bool sync = true;             // flush file and directory to stable storage
  bool modeAfterWrite = false;  // set the mode after writing instead of before
  // After the rename, remove temporaries of this prefix that a writer killed
  // mid-write left in the directory. Only for files with one writer at a
  // time: a concurrent writer's temporary would go too.
  bool removeLeftoverTemps = false;
};

// Replaces `path` whole: writes a temporary file beside it and renames it over
// the destination. Any failure leaves the previous file as it was and no
// temporary file behind.
Status writeFileAtomic(const std::string& path, std::string_view content, const AtomicWriteOptions& opts);

// Lexical path handling with the results of Go's path/filepath on Unix.
// cleanPath: shortest equivalent path; "" gives ".", "/.." gives "/".
std::string cleanPath(std::string_view path);
// Everything but the last element, cleaned ("." when there is no slash).
std::string dirName(std::string_view path);
// The last element after trailing slashes are dropped ("." for "", "/" for "/").
std::string baseName(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result ("" when all are empty).
std::string joinPath(std::initializer_list<std::string_view> parts);

}  // namespace base::fsx
