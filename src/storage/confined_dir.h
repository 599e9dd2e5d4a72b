// Directories under a trusted base (the node root, a managed mount root)
// reached without following symbolic links: every component below the base
// is opened with O_NOFOLLOW, and every write, mode change, rename and
// removal is made relative to an open directory. A link planted in a replica
// or a mount directory can then not steer any of them outside. Names are
// single components: empty, ".", ".." and names holding NUL are refused.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fsx.h"

namespace storage {

class confinedDir;

// A file created exclusively under a fresh random name in a confined
// directory; removed on destruction unless renamed into place.
class confinedTempFile {
 public:
  confinedTempFile(std::shared_ptr<const base::fsx::UniqueFd> dir, std::string dirPath, std::string name, int fd);
  ~confinedTempFile();
  confinedTempFile(confinedTempFile&& other) noexcept;
  confinedTempFile& operator=(confinedTempFile&&) = delete;
  confinedTempFile(const confinedTempFile&) = delete;
  confinedTempFile& operator=(const confinedTempFile&) = delete;

  int fd() const { return fd_.get(); }
  std::string path() const { return dirPath_ + "/" + name_; }

  base::Status writeAll(std::string_view data);
  base::Status chmod(mode_t mode);
  // Reports close errors (a delayed write failure shows up here).
  base::Status close();
  // Replaces `target` in the same directory; afterwards nothing is removed.
  base::Status renameTo(std::string_view target);

 private:
  std::shared_ptr<const base::fsx::UniqueFd> dir_;
  std::string dirPath_;
  std::string name_;
  base::fsx::UniqueFd fd_;
  bool owned_ = true;
};

class confinedDir {
 public:
  // Opens `base` as configured (links in it are the operator's choice) and
  // then each component of `relative` without following links, creating
  // missing ones with `createMode` when given. A link or a non-directory on
  // the way fails with "<path>: not a directory or a symbolic link".
  static base::Result<confinedDir> open(const std::string& base, std::string_view relative,
                                        std::optional<mode_t> createMode);

  // The same walk from this directory.
  base::Result<confinedDir> openChild(std::string_view relative, std::optional<mode_t> createMode) const;

  const std::string& path() const { return path_; }
  int fd() const { return fd_->get(); }
  std::string pathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

  base::Result<confinedTempFile> createTemp(std::string_view prefix, mode_t mode) const;
  // A regular file for reading; a link fails (ELOOP), a missing file is NotFound.
  base::Result<base::fsx::UniqueFd> openFile(std::string_view name) const;
  // Reads at most `cap` bytes plus one, as base::fsx::readFileLimited.
  base::Result<base::fsx::LimitedContent> readFile(std::string_view name, size_t cap) const;
  // Removes a file or a link (never what it points at); missing is NotFound.
  base::Status removeFile(std::string_view name) const;
  // Removes a directory with everything in it; links inside are removed,
  // never followed. A missing entry is no error.
  base::Status removeTree(std::string_view name) const;
  // Renames an entry of this directory to another name in `to`.
  base::Status rename(std::string_view from, const confinedDir& to, std::string_view toName) const;
  base::Status chmod(mode_t mode) const;
  // Every directory below (this one included) gets dirMode, every other
  // entry fileMode; links are neither followed nor changed, and the walk
  // stays on this directory's mount.
  base::Status chmodTree(mode_t dirMode, mode_t fileMode) const;
  // Whether this directory is where something is mounted (its parent lies
  // on another mount).
  base::Result<bool> isMountRoot() const;

 private:
  confinedDir(std::shared_ptr<const base::fsx::UniqueFd> fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  std::shared_ptr<const base::fsx::UniqueFd> fd_;
  std::string path_;
};

}  // namespace storage
