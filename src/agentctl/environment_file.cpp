#include "agentctl/environment_file.h"

#include "base/fsx.h"
#include "base/strings.h"

namespace agentctl {
namespace {

// Settings files are small; anything larger is not the packaged file.
constexpr size_t kEnvironmentFileLimit = 1024 * 1024;

// systemd drops one pair of quotes around a whole value.
std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::vector<std::string> agentArgumentsFromEnvironmentText(std::string_view text) {
  std::vector<std::string> arguments;
  for (std::string_view raw : base::splitLines(text)) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (base::trimSpace(line.substr(0, equals)) != kAgentArgumentsVariable) continue;
    // The last assignment wins, as it does for systemd.
    arguments.clear();
    for (auto word : base::splitFields(unquote(base::trimSpace(line.substr(equals + 1))))) {
      arguments.emplace_back(word);
    }
  }
  return arguments;
}

base::Result<std::vector<std::string>> agentArgumentsFromEnvironmentFile(const std::string& path) {
  auto content = base::fsx::readFileLimited(path, kEnvironmentFileLimit);
  if (!content) {
    if (base::isNotFound(content.error())) return std::vector<std::string>{};
    return base::fail(base::Error::wrap("read the agent's settings " + path, content.error()));
  }
  if (content->exceeded) return base::failf("read the agent's settings {}: larger than {} bytes", path, kEnvironmentFileLimit);
  return agentArgumentsFromEnvironmentText(content->content);
}

}  // namespace agentctl
