#include "selfupdate/program_path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace selfupdate {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

}  // namespace

base::Result<std::string> runningProgramPath() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return base::fail(base::Error::fromErrno(errno, "readlink", "/proc/self/exe"));
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // Once an upgrade has renamed the new program over ours, the kernel marks
  // the old link as deleted; the path itself is what we want.
  if (buffer.ends_with(kDeletedSuffix)) buffer.resize(buffer.size() - kDeletedSuffix.size());
  return buffer;
}

std::string resolveSymlinks(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), ::free);
  return resolved ? std::string(resolved.get()) : path;
}

}  // namespace selfupdate
