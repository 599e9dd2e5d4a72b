/*
 * Writes an allocation's environment to a temporary file and hands over its path only once the
 * content is written and the file closed.
 */
#include "executor/environment_file.h"

#include <cstdlib>

#include "base/fsx.h"

namespace executor {
namespace {

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

base::Result<std::string> writeAllocationEnvironment(const std::map<std::string, std::string>& environment) {
  auto file = base::fsx::createTempFile(temporaryDirectory(), kEnvironmentFilePrefix, 0600);
  if (!file) return base::fail(file.error());
  if (auto mode = file->chmod(0600); !mode) return base::fail(mode.error());
  std::string content;
  for (const auto& [name, value] : environment) {
    // A=1 and B=2 become "A=1\nB=2\n", so the last line ends in a newline too.
    content.append(name).append("=").append(value).append("\n");
  }
  if (auto written = file->writeAll(content); !written) return base::fail(written.error());
  // A write error can surface as late as close.
  if (auto closed = file->close(); !closed) return base::fail(closed.error());
  std::string path = file->path();
  file->release();
  return path;
}

}  // namespace executor
