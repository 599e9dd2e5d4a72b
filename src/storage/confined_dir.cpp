/*
 * Does file work relative to open directory descriptors instead of whole paths, so an open
 * directory stays the same one even if its path is renamed or replaced. confinedDir::open gives
 * the first directory and openChild walks down from it, one component at a time. Names from
 * callers go through checkComponent before they reach the kernel, and the stored path text serves
 * for messages. New content goes through a temporary file: createTemp makes it, writeAll fills it,
 * and renameTo gives it its final name; without that rename its destructor deletes it. The tree
 * functions recurse through descriptors in the same way.
 */
#include "storage/confined_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "base/strings.h"

namespace storage {
namespace {

constexpr int kTempNameAttempts = 10000;
// O_NOFOLLOW together with O_DIRECTORY makes the open fail when the last component is a symbolic
// link, even one that points to a directory.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Each thread has its own engine, so no lock is needed. Two callers may still draw the same
// number; O_EXCL in createTemp settles that.
uint32_t randomNameNumber() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

// A C string ends at NUL, so a name holding one would reach the kernel as
// a different, shorter name ("..\0x" as ".."); empty, "." and ".." would
// name this directory or its parent instead of an entry.
base::Status checkComponent(const std::string& dirPath, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || base::hasNul(name)) {
    return base::fail(base::Error(dirPath + ": invalid name component " + base::quote(name),
                                  base::ErrorKind::InvalidArgument));
  }
  return {};
}

// The components of a relative path below a directory; "" and "." name the
// directory itself.
base::Result<std::vector<std::string_view>> components(const std::string& dirPath, std::string_view relative) {
  std::vector<std::string_view> parts;
  if (relative.empty() || relative == ".") return parts;
  size_t start = 0;
  // The bound includes the end of the text, so a trailing slash yields an empty last part, which
  // checkComponent refuses. "a/b" gives "a" from 0 and "b" from 2, then start is 4 and the loop
  // ends. "a/", "/a" and "a//b" all fail.
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view part = relative.substr(start, slash - start);
    if (auto checked = checkComponent(dirPath, part); !checked) return base::fail(checked.error());
    parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

// ENOTDIR and ELOOP both mean something other than a plain directory sits
// there; say so in words an operator can act on.
base::Error openDirError(int err, const std::string& path) {
  if (err == ENOTDIR || err == ELOOP) {
    return base::Error(path + ": not a directory or a symbolic link", base::ErrorKind::InvalidArgument);
  }
  return base::Error::fromErrno(err, "open", path);
}

// Opens one directory below parent and returns a bare descriptor that the caller must take over.
// Without createMode a missing directory is an error.
base::Result<int> openChildDir(int parent, const std::string& parentPath, std::string_view name,
                               std::optional<mode_t> createMode) {
  std::string nameText(name);
  std::string path = parentPath + "/" + nameText;
  int fd = ::openat(parent, nameText.c_str(), kDirectoryFlags);
  if (fd < 0 && errno == ENOENT && createMode) {
    // EEXIST means that someone else created the name after the first open. The second open then
    // decides whether it is a real directory, so a link put there is still refused.
    if (::mkdirat(parent, nameText.c_str(), *createMode) != 0 && errno != EEXIST) {
      return base::fail(base::Error::fromErrno(errno, "mkdir", path));
    }
    fd = ::openat(parent, nameText.c_str(), kDirectoryFlags);
  }
  if (fd < 0) return base::fail(openDirError(errno, path));
  return fd;
}

base::Status removeTreeAt(int parent, const std::string& parentPath, const std::string& name);

base::Status removeEntriesOf(int dirFd, const std::string& path) {
  // closedir closes the descriptor it reads from, so it gets a duplicate and dirFd stays open for
  // the removals below.
  int listFd = ::dup(dirFd);
  if (listFd < 0) return base::fail(base::Error::fromErrno(errno, "dup", path));
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    // close may change errno, so it is saved first. A failed fdopendir has not taken the
    // descriptor over, so it must be closed here.
    int err = errno;
    ::close(listFd);
    return base::fail(base::Error::fromErrno(err, "opendir", path));
  }
  // All names are read before anything is deleted, because removing entries during a listing can
  // change what readdir returns. The listing is also closed before the recursion, which leaves one
  // open descriptor for each level of depth.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    if (auto removed = removeTreeAt(dirFd, path, name); !removed) return removed;
  }
  return {};
}

// Deletes depth first, as a directory must be empty before it can be removed. An entry that is
// already gone counts as removed, so a concurrent deletion is no error.
base::Status removeTreeAt(int parent, const std::string& parentPath, const std::string& name) {
  std::string path = parentPath + "/" + name;
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::fail(base::Error::fromErrno(errno, "lstat", path));
  }
  // A symbolic link lands here, since the stat did not follow it: the link goes and its target
  // stays.
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::fail(base::Error::fromErrno(errno, "remove", path));
    }
    return {};
  }
  // If the directory is swapped for a link after the stat, this open fails instead of emptying the
  // link's target.
  base::fsx::UniqueFd child(::openat(parent, name.c_str(), kDirectoryFlags));
  if (!child.valid()) return base::fail(openDirError(errno, path));
  if (auto removed = removeEntriesOf(child.get(), path); !removed) return removed;
  child.reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::fail(base::Error::fromErrno(errno, "remove", path));
  }
  return {};
}

// Where an entry lies: its device and, where the kernel reports it, its
// mount, which also tells a bind mount within one filesystem apart.
struct placement {
  mode_t mode = 0;
  dev_t device = 0;
  uint64_t mount = 0;

  bool sameMount(const placement& other) const { return device == other.device && mount == other.mount; }
};

// An empty name asks about dirFd itself, through AT_EMPTY_PATH. Links are not followed, and
// looking at an entry does not trigger an automount.
base::Result<placement> placementAt(int dirFd, const std::string& name, const std::string& path) {
  struct statx info {};
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dirFd, name.c_str(), flags, STATX_TYPE | STATX_MODE | STATX_MNT_ID, &info) != 0) {
    return base::fail(base::Error::fromErrno(errno, "stat", path));
  }
  // Where the kernel reports no mount id, both sides of a comparison hold 0, and sameMount then
  // depends on the device alone.
  uint64_t mount = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0;
  return placement{info.stx_mode, makedev(info.stx_dev_major, info.stx_dev_minor), mount};
}

// Entries on another mount (a disk mounted below, a bind-mounted directory
// or file) belong to whoever mounted them and are passed over.
base::Status chmodTreeAt(int dirFd, const std::string& path, const placement& top, mode_t dirMode, mode_t fileMode) {
  int listFd = ::dup(dirFd);
  if (listFd < 0) return base::fail(base::Error::fromErrno(errno, "dup", path));
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    int err = errno;
    ::close(listFd);
    return base::fail(base::Error::fromErrno(err, "opendir", path));
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    std::string childPath = path + "/" + name;
    auto info = placementAt(dirFd, name, childPath);
    if (!info) return base::fail(info.error());
    // Compared with the start of the tree, not with the direct parent. A directory on another
    // mount is skipped whole, along with everything below it. Links are skipped as well, so no
    // target outside the tree is changed.
    if (S_ISLNK(info->mode) || !info->sameMount(top)) continue;
    if (S_ISDIR(info->mode)) {
      base::fsx::UniqueFd child(::openat(dirFd, name.c_str(), kDirectoryFlags));
      if (!child.valid()) return base::fail(openDirError(errno, childPath));
      if (auto changed = chmodTreeAt(child.get(), childPath, top, dirMode, fileMode); !changed) return changed;
      continue;
    }
    if (::fchmodat(dirFd, name.c_str(), fileMode, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::fail(base::Error::fromErrno(errno, "chmod", childPath));
    }
  }
  // The directory itself comes after its entries: a dirMode without search permission, set
  // earlier, could stop an ordinary user from reaching them.
  if (::fchmod(dirFd, dirMode) != 0) return base::fail(base::Error::fromErrno(errno, "chmod", path));
  return {};
}

}  // namespace

confinedTempFile::confinedTempFile(std::shared_ptr<const base::fsx::UniqueFd> dir, std::string dirPath,
                                   std::string name, int fd)
    : dir_(std::move(dir)), dirPath_(std::move(dirPath)), name_(std::move(name)), fd_(fd) {}

// Deletes the temporary file unless it was renamed or moved away. The result is ignored, as a
// destructor cannot report it.
confinedTempFile::~confinedTempFile() {
  fd_.reset();
  if (owned_ && dir_) ::unlinkat(dir_->get(), name_.c_str(), 0);
}

// Ownership of the name on disk moves along, and the source gives it up; otherwise its destructor
// would delete the file the new object still uses.
confinedTempFile::confinedTempFile(confinedTempFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      dirPath_(std::move(other.dirPath_)),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      owned_(other.owned_) {
  other.owned_ = false;
}

// write may take fewer bytes than offered, so the loop goes on with the rest: if 4 of 10 bytes are
// taken, the next call offers 6. A call interrupted by a signal is repeated with the same data.
base::Status confinedTempFile::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno(errno, "write", path()));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Works on the descriptor while it is open and falls back to the name after close().
base::Status confinedTempFile::chmod(mode_t mode) {
  if (fd_.valid()) {
    if (::fchmod(fd_.get(), mode) != 0) return base::fail(base::Error::fromErrno(errno, "chmod", path()));
    return {};
  }
  if (::fchmodat(dir_->get(), name_.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::fail(base::Error::fromErrno(errno, "chmod", path()));
  }
  return {};
}

// Does nothing when the file is already closed, so renameTo can call it in either case.
base::Status confinedTempFile::close() {
  if (!fd_.valid()) return {};
  return fd_.close(path());
}

// Replaces an existing file of that name in one step, within the same directory. Closing comes
// first so that an error reported by close stops the rename. After any failure owned_ is still
// true, and the destructor removes the temporary file.
base::Status confinedTempFile::renameTo(std::string_view target) {
  if (auto checked = checkComponent(dirPath_, target); !checked) return checked;
  if (auto closed = close(); !closed) return closed;
  std::string targetName(target);
  if (::renameat(dir_->get(), name_.c_str(), dir_->get(), targetName.c_str()) != 0) {
    return base::fail(base::Error::fromErrno(errno, "rename", path()));
  }
  owned_ = false;
  return {};
}

// With createMode, missing directories are made both for base and along relative; without it, they
// are errors.
base::Result<confinedDir> confinedDir::open(const std::string& base, std::string_view relative,
                                            std::optional<mode_t> createMode) {
  if (base::hasNul(base)) {
    return base::fail(base::Error("open " + base::quote(base) + ": path holds a NUL byte", base::ErrorKind::InvalidArgument));
  }
  if (createMode) {
    if (auto made = base::fsx::mkdirAll(base, *createMode); !made) return base::fail(made.error());
  }
  // No O_NOFOLLOW here, so base itself may be a symbolic link. The refusal of links starts with
  // the components of relative.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno, "open", base));
  // One trailing slash is dropped so that joined paths read well: "/srv/data/" becomes
  // "/srv/data", while "/" stays as it is.
  std::string basePath = base.size() > 1 && base.ends_with('/') ? base.substr(0, base.size() - 1) : base;
  confinedDir root(std::make_shared<const base::fsx::UniqueFd>(fd), basePath);
  return root.openChild(relative, createMode);
}

base::Result<confinedDir> confinedDir::openChild(std::string_view relative, std::optional<mode_t> createMode) const {
  auto parts = components(path_, relative);
  if (!parts) return base::fail(parts.error());
  // The copy shares this object's descriptor, so an empty relative or "." returns the same open
  // directory. For "a/b", a is opened here and b inside a; the descriptor of a closes once nothing
  // shares it any more.
  confinedDir current = *this;
  for (std::string_view part : *parts) {
    auto fd = openChildDir(current.fd(), current.path_, part, createMode);
    if (!fd) return base::fail(fd.error());
    current = confinedDir(std::make_shared<const base::fsx::UniqueFd>(*fd), current.pathOf(part));
  }
  return current;
}

base::Result<confinedTempFile> confinedDir::createTemp(std::string_view prefix, mode_t mode) const {
  if (auto checked = checkComponent(path_, prefix); !checked) return base::fail(checked.error());
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = std::string(prefix) + std::to_string(randomNameNumber());
    // O_EXCL makes the call fail if the name exists in any form, even as a dangling link, and the
    // loop then draws another number.
    int fd = ::openat(fd_->get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return base::fail(base::Error::fromErrno(errno, "open", pathOf(name)));
    // From here on the object owns both the descriptor and the name, so a failed chmod below
    // closes and deletes the file on return.
    confinedTempFile file(fd_, path_, std::move(name), fd);
    // Exactly the mode asked for, whatever the umask.
    if (auto changed = file.chmod(mode); !changed) return base::fail(changed.error());
    return file;
  }
  return base::fail(base::Error::fromErrno(EEXIST, "createtemp", pathOf(std::string(prefix) + "*")));
}

base::Result<base::fsx::UniqueFd> confinedDir::openFile(std::string_view name) const {
  if (auto checked = checkComponent(path_, name); !checked) return base::fail(checked.error());
  std::string nameText(name);
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type check
  // then looks at the opened file, not at the name again, so a swap in between cannot mislead it.
  // The flag is cleared once the file is known to be regular.
  int fd = ::openat(fd_->get(), nameText.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno, "open", pathOf(name)));
  base::fsx::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::fail(base::Error::fromErrno(errno, "stat", pathOf(name)));
  if (!S_ISREG(info.st_mode)) {
    return base::fail(base::Error("open " + pathOf(name) + ": not a regular file", base::ErrorKind::InvalidArgument));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

base::Result<base::fsx::LimitedContent> confinedDir::readFile(std::string_view name, size_t cap) const {
  auto file = openFile(name);
  if (!file) return base::fail(file.error());
  base::fsx::LimitedContent read;
  // One byte more than cap tells a full file from one that is too long. With cap 4, a 4-byte file
  // fills 4 and is not exceeded; a 9-byte file fills 5, is marked exceeded and is cut to 4. The
  // buffer is allocated whole, whatever the size of the file.
  read.content.resize(cap + 1);
  size_t filled = 0;
  while (filled < read.content.size()) {
    ssize_t n = ::read(file->get(), read.content.data() + filled, read.content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno(errno, "read", pathOf(name)));
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  read.exceeded = filled > cap;
  read.content.resize(std::min(filled, cap));
  return read;
}

// Unlike removeTree, this reports a missing entry as an error, and it does not remove directories.
base::Status confinedDir::removeFile(std::string_view name) const {
  if (auto checked = checkComponent(path_, name); !checked) return checked;
  std::string nameText(name);
  if (::unlinkat(fd_->get(), nameText.c_str(), 0) != 0) {
    return base::fail(base::Error::fromErrno(errno, "remove", pathOf(name)));
  }
  return {};
}

base::Status confinedDir::removeTree(std::string_view name) const {
  if (auto checked = checkComponent(path_, name); !checked) return checked;
  return removeTreeAt(fd_->get(), path_, std::string(name));
}

// The two directories may differ but must lie on the same mounted filesystem, since the kernel
// does not rename across mounts. An existing target file is replaced.
base::Status confinedDir::rename(std::string_view from, const confinedDir& to, std::string_view toName) const {
  if (auto checked = checkComponent(path_, from); !checked) return checked;
  if (auto checked = checkComponent(to.path_, toName); !checked) return checked;
  std::string fromText(from);
  std::string toText(toName);
  if (::renameat(fd_->get(), fromText.c_str(), to.fd(), toText.c_str()) != 0) {
    return base::fail(base::Error::fromErrno(errno, "rename " + pathOf(from), to.pathOf(toName)));
  }
  return {};
}

base::Status confinedDir::chmod(mode_t mode) const {
  if (::fchmod(fd_->get(), mode) != 0) return base::fail(base::Error::fromErrno(errno, "chmod", path_));
  return {};
}

base::Status confinedDir::chmodTree(mode_t dirMode, mode_t fileMode) const {
  auto top = placementAt(fd_->get(), "", path_);
  if (!top) return base::fail(top.error());
  return chmodTreeAt(fd_->get(), path_, *top, dirMode, fileMode);
}

// A directory is a mount root when its parent lies on another mount. ".." is passed on purpose
// here and bypasses checkComponent. For the root directory ".." leads back to itself, so the
// answer is false. Without mount ids from the kernel, a bind mount within one filesystem is not
// noticed.
base::Result<bool> confinedDir::isMountRoot() const {
  auto self = placementAt(fd_->get(), "", path_);
  if (!self) return base::fail(self.error());
  auto parent = placementAt(fd_->get(), "..", path_ + "/..");
  if (!parent) return base::fail(parent.error());
  return !self->sameMount(*parent);
}

}  // namespace storage
