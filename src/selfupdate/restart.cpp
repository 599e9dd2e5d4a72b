#include "selfupdate/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/fsx.h"
#include "selfupdate/internal/install_gate.h"
#include "selfupdate/program_path.h"

namespace selfupdate {

namespace {

// Every descriptor above standard error that /proc/self/fd lists.
base::Status markListedDescriptorsCloseOnExec() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return base::fail(base::Error::fromErrno(errno, "mark descriptors close-on-exec"));
  base::Status marked;
  while (const dirent* entry = ::readdir(listing)) {
    int fd = -1;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd < 3) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;  // gone meanwhile, or marked already
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      marked = base::fail(base::Error::fromErrno(errno, "mark descriptors close-on-exec"));
      break;
    }
  }
  ::closedir(listing);
  return marked;
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view raw) {
  std::vector<std::string> args;
  while (!raw.empty()) {
    size_t end = raw.find('\0');
    if (end == std::string_view::npos) end = raw.size();
    args.emplace_back(raw.substr(0, end));
    raw.remove_prefix(end < raw.size() ? end + 1 : end);
  }
  return args;
}

base::Status markDescriptorsCloseOnExec(closeRangeCall closeRange) {
  if (closeRange(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return {};
  // Kernels before 5.11 lack the flag (or the call): mark one by one.
  return markListedDescriptorsCloseOnExec();
}

base::Status restartServerAgentProcess() {
  auto found = runningProgramPath();
  if (!found) return base::fail(found.error());
  std::string program = resolveSymlinks(*found);

  auto commandLine = base::fsx::readFile("/proc/self/cmdline");
  if (!commandLine) return base::fail(commandLine.error());
  std::vector<std::string> args = splitCommandLine(*commandLine);
  if (args.empty()) args.push_back(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Not in the middle of an install; held through the exec, released if it fails.
  auto entered = internal::installGate::instance().enter();
  // Last, so that nothing opened in between escapes the marking.
  if (auto marked = markDescriptorsCloseOnExec(); !marked) return marked;
  ::execve(program.c_str(), argv.data(), environ);
  return base::fail(base::Error::fromErrno(errno, "execute", program));
}

}  // namespace selfupdate
