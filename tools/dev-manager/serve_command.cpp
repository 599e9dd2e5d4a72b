#include "dev-manager/serve_command.h"

#include <cstdio>

#include "base/context.h"
#include "base/logger.h"
#include "dev-manager/dev_manager.h"
#include "dev-manager/serve_settings.h"

namespace devmanager {
namespace {

void printLine(FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

int runServe(std::span<const std::string> args) {
  auto commandLine = parseServeCommandLine(args);
  if (!commandLine.ok) {
    printLine(stderr, commandLine.message);
    return commandLine.exitStatus;
  }
  // Before any thread starts, so that every thread inherits the blocked signals.
  auto stop = base::installStopSignals();
  auto manager = devManager::start(commandLine.settings);
  if (!manager) {
    printLine(stderr, "ondrel-dev-manager: " + manager.error().message());
    return 1;
  }
  if ((*manager)->createdCA()) base::log::info("created development CA", {{"path", (*manager)->caPath()}});
  // Tests wait for this exact line and read the addresses from it.
  printLine(stdout, "ondrel-dev-manager listening on " + (*manager)->managerURL() + " admin " + (*manager)->adminURL() +
                        " ca " + (*manager)->caPath());
  printLine(stdout, "ondrel-dev-manager console " + (*manager)->consoleURL());
  stop->wait();
  base::log::info("stopping");
  (*manager)->stop();
  base::restoreStopSignals();
  return 0;
}

}  // namespace devmanager
