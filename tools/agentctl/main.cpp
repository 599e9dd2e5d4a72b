// ondrel-agentctl: shows what the agent on this host is doing.
#include <unistd.h>

#include <string>
#include <vector>

#include "agentctl/command.h"

namespace {

// Loops because write may take just part of the text: if 4 of 10 bytes go out, the next round
// offers the other 6. A zero or negative count ends it with the rest unwritten.
void writeAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  agentctl::commandEnvironment env;
  env.startup = agent::processEnvironment();
  // An empty NO_COLOR counts as unset.
  env.terminal = ::isatty(STDOUT_FILENO) == 1 && env.startup.getenv("NO_COLOR").value_or("").empty();
  auto result = agentctl::runAgentctl(args, env);
  writeAll(STDOUT_FILENO, result.standardOutput);
  writeAll(STDERR_FILENO, result.standardError);
  return result.exitStatus;
}
