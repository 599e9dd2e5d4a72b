// ondrel-server-agent: attaches this host to the Ondrel Cluster Manager.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/cli.h"
#include "agent/run.h"
#include "base/context.h"
#include "base/logger.h"

namespace {

void writeAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

// Tasks that outlived their stop grace may still be running: exit-time
// destructors would pull their objects away under them, so none run.
[[noreturn]] void endProcess(int status) {
  base::log::holdForExit();
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto decision = agent::resolveStartup(args, agent::processEnvironment());
  writeAll(STDOUT_FILENO, decision.standardOutput);
  writeAll(STDERR_FILENO, decision.standardError);
  if (!decision.cfg) return decision.exitStatus;

  if (!decision.cfg->AllowNonRoot && geteuid() != 0) {
    writeAll(STDERR_FILENO, "ondrel-server-agent must run as root\n");
    return 1;
  }

  // Stop signals are blocked before any thread starts, so every thread
  // inherits the mask and only the watcher receives them, until the end.
  auto root = base::installStopSignals();
  auto result = agent::run(root, *decision.cfg);
  int status = 0;
  if (!result && !base::isCancelled(result.error())) {
    base::log::error("server agent stopped", {{"err", result.error()}});
    status = 1;
  }
  endProcess(status);
}
