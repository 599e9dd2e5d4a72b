/*
 * Swaps a program file by building the replacement in the target's own directory, keeping the old
 * file under a second name, then renaming over the target. Install holds the process-wide gate
 * throughout, because concurrent calls share both the ".previous" name and the record of which
 * targets were already kept. The copy, mode change and flush come before the rename, so their
 * failures leave the target untouched.
 */
#include "selfupdate/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsx.h"
#include "selfupdate/internal/file_io.h"
#include "selfupdate/internal/install_gate.h"
#include "selfupdate/program_path.h"

namespace selfupdate {
namespace {

constexpr std::string_view kInstallTempPrefix = ".ondrel-control-update-";
constexpr std::string_view kPreviousSuffix = ".previous";

// The new program beside the target, complete and flushed, not yet in place.
base::Status writeReplacement(const std::string& stagedPath, base::fsx::TempFile& file, mode_t mode) {
  auto staged = internal::openForReading(stagedPath);
  if (!staged) return base::fail(staged.error());
  if (auto copied = internal::copyAll(staged->get(), stagedPath, file.fd(), file.path()); !copied) return copied;
  if (auto closed = staged->close(stagedPath); !closed) return closed;
  if (auto changed = file.chmod(mode); !changed) return changed;
  // Flushed before the caller renames it, so a crash cannot leave the target's name on data that
  // never reached the disk.
  if (auto synced = file.sync(); !synced) return synced;
  return file.close();
}

}  // namespace

base::Status snapshotCurrentBinary(const std::string& target, const std::string& previous, mode_t mode) {
  int linked;
  do {
    // The link shares the old file's inode, and the later rename moves just the target's name, so
    // the old content stays reachable here. An existing `previous` makes both the link and the
    // exclusive copy fail.
    linked = ::link(target.c_str(), previous.c_str());
  } while (linked != 0 && errno == EINTR);
  if (linked == 0) return {};
  if (auto copied = internal::copyFileExclusive(target, previous, mode); !copied) {
    return base::fail(base::Error::wrap("preserve previous control binary", copied.error()));
  }
  return {};
}

base::Result<std::string> Install(const std::string& stagedPath, const std::string& runningProgramPath) {
  internal::installGate& gate = internal::installGate::instance();
  // The lock must stay in a named variable to be held until the function returns.
  auto entered = gate.enter();
  // Resolving first makes the rename replace the file instead of the link, and gives the gate the
  // same key through different links.
  std::string target = resolveSymlinks(runningProgramPath);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return base::fail(base::Error::fromErrno(errno, "stat", target));
  // Drops the setuid, setgid and sticky bits: 04755 becomes 0755.
  mode_t mode = st.st_mode & 0777;
  std::string dir = base::fsx::dirName(target);

  // Removes its name on every way out until renamed into place.
  auto file = base::fsx::createTempFile(dir, kInstallTempPrefix, 0600);
  if (!file) return base::fail(file.error());
  if (auto written = writeReplacement(stagedPath, *file, mode); !written) return base::fail(written.error());

  std::string previous = target + std::string(kPreviousSuffix);
  // The target no longer holds the program that runs once an install in
  // this process has replaced it; ".previous" does.
  const bool keptBefore = gate.runningProgramKept(target);
  if (!keptBefore) {
    ::unlink(previous.c_str());
    if (auto kept = snapshotCurrentBinary(target, previous, mode); !kept) return base::fail(kept.error());
  }
  if (auto renamed = file->renameTo(target); !renamed) {
    // Removes just the copy this call made; one kept by an earlier install is still needed.
    if (!keptBefore) ::unlink(previous.c_str());
    return base::fail(base::Error::wrap("activate control binary", renamed.error()));
  }
  // Noted after the rename, because until then the target still holds the old program and a retry
  // has to snapshot it again.
  gate.noteRunningProgramKept(target);
  base::fsx::syncDirectory(dir);
  return fmt::format("control binary replaced at {}; previous binary kept at {}", target, previous);
}

}  // namespace selfupdate
