/*
 * Builds the argument list and environment for a shell about to be spawned. The only outside state
 * consulted is whether the bash path exists; the results are owned copies, so they don't depend on
 * the inputs' lifetime.
 */
#include "rootshell/internal/launch_plan.h"

#include <sys/stat.h>

#include "base/strings.h"

namespace rootshell::internal {
namespace {

constexpr std::string_view kTerm = "TERM=xterm-256color";
constexpr std::string_view kColorTerm = "COLORTERM=truecolor";

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Whether entry sets the same variable as setting (both "NAME=value").
bool sameName(std::string_view entry, std::string_view setting) {
  // The '=' belongs to the compared name, so "TERM=" matches "TERM=dumb" but not "TERMINFO=/x".
  // The setting must contain one: without it the name would be empty and match every entry.
  std::string_view name = setting.substr(0, setting.find('=') + 1);
  return entry.starts_with(name);
}

}  // namespace

std::vector<std::string> shellArguments(std::string_view command, const std::string& bashPath,
                                        const std::string& shPath) {
  if (!base::isBlank(command)) return {shPath, "-lc", std::string(command)};
  if (exists(bashPath)) return {bashPath, "-l"};
  return {shPath, "-l"};
}

std::vector<std::string> shellEnvironment(const char* const* inherited) {
  std::vector<std::string> env;
  for (const char* const* entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (sameName(text, kTerm) || sameName(text, kColorTerm)) continue;
    env.emplace_back(text);
  }
  env.emplace_back(kTerm);
  env.emplace_back(kColorTerm);
  return env;
}

}  // namespace rootshell::internal
