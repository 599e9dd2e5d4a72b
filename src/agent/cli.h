// From the command line and environment to the resolved config record.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "agent/config.h"

namespace agent {

struct startupEnvironment {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::string hostname;  // the machine's, or empty when the lookup failed
};

startupEnvironment processEnvironment();

// What start-up decided before the agent runs: either a config to run with,
// or an exit status with the text to print.
struct startupDecision {
  std::optional<config> cfg;
  int exitStatus = 0;
  std::string standardOutput;
  std::string standardError;
};

// args excludes the program name.
startupDecision resolveStartup(std::span<const std::string> args, const startupEnvironment& env);

// The environment value trimmed, or the fallback when that is empty.
std::string envOr(const startupEnvironment& env, const char* name, const std::string& fallback);

}  // namespace agent
