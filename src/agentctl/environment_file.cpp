/*
 * Reads a size-capped file of NAME=value lines and picks out either the agent's arguments or its
 * proxy variables. The functions that take a path load the text through one shared reader and pass
 * it to their text counterparts, which walk it with one shared line parser. A missing file reads
 * as empty text, so it gives an empty result instead of an error.
 */
#include "agentctl/environment_file.h"

#include "base/fsx.h"
#include "base/strings.h"

namespace agentctl {
namespace {

// Settings files are small; anything larger is not the packaged file.
constexpr size_t kEnvironmentFileLimit = 1024 * 1024;

// systemd drops one pair of quotes around a whole value.
std::string_view unquote(std::string_view value) {
  // The size check keeps a lone quote character from serving as both ends. "a b" in quotes loses
  // them, while a value that opens with one kind of quote and ends with the other stays whole.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

constexpr std::string_view kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                 "http_proxy",  "NO_PROXY",    "no_proxy"};

// Each assignment in the file's order, its value unquoted; later ones win,
// as they do for systemd.
template <typename Visit>
void forEachAssignment(std::string_view text, const Visit& visit) {
  for (std::string_view raw : base::splitLines(text)) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // Only the first equals sign splits the line: A=--x=1 gives the name A and the value --x=1.
    // Blanks are trimmed before the quotes are dropped, so blanks inside the quotes survive.
    visit(base::trimSpace(line.substr(0, equals)), unquote(base::trimSpace(line.substr(equals + 1))));
  }
}

base::Result<std::string> readEnvironmentFile(const std::string& path) {
  auto content = base::fsx::readFileLimited(path, kEnvironmentFileLimit);
  if (!content) {
    if (base::isNotFound(content.error())) return std::string();
    return base::fail(base::Error::wrap("read the agent's settings " + path, content.error()));
  }
  // A file over the limit is an error, so settings cut off part-way are not used.
  if (content->exceeded) return base::failf("read the agent's settings {}: larger than {} bytes", path, kEnvironmentFileLimit);
  return std::move(content->content);
}

}  // namespace

std::vector<std::string> agentArgumentsFromEnvironmentText(std::string_view text) {
  std::vector<std::string> arguments;
  forEachAssignment(text, [&](std::string_view name, std::string_view value) {
    if (name != kAgentArgumentsVariable) return;
    // Clearing first lets the last assignment replace earlier ones; if that one is empty, there
    // are no arguments.
    arguments.clear();
    for (auto word : base::splitFields(value)) arguments.emplace_back(word);
  });
  return arguments;
}

base::Result<std::vector<std::string>> agentArgumentsFromEnvironmentFile(const std::string& path) {
  auto text = readEnvironmentFile(path);
  if (!text) return base::fail(text.error());
  return agentArgumentsFromEnvironmentText(*text);
}

std::map<std::string, std::string> proxyVariablesFromEnvironmentText(std::string_view text) {
  std::map<std::string, std::string> variables;
  forEachAssignment(text, [&](std::string_view name, std::string_view value) {
    for (auto proxyVariable : kProxyVariables) {
      // Names match by exact case, so HTTPS_PROXY and https_proxy are separate entries. A variable
      // set to nothing still gets an entry.
      if (name == proxyVariable) variables[std::string(name)] = std::string(value);
    }
  });
  return variables;
}

base::Result<std::map<std::string, std::string>> proxyVariablesFromEnvironmentFile(const std::string& path) {
  auto text = readEnvironmentFile(path);
  if (!text) return base::fail(text.error());
  return proxyVariablesFromEnvironmentText(*text);
}

}  // namespace agentctl
