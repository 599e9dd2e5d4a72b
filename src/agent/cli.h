// From the command line and environment to the resolved config record.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/config.h"
#include "base/error.h"
#include "base/flags.h"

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

// The agent's flags parsed as start-up parses them, without what start-up
// does afterwards (no key file read, no required settings): the operator
// tool looks at the same files as an agent given these arguments. Help and
// malformed arguments come back as an error holding the usage text.
base::Result<config> parseAgentFlags(std::span<const std::string> args, const startupEnvironment& env);

// The flags as start-up registers them in this environment, for the manual
// page and the README's table.
std::vector<base::flags::FlagSet::Description> describeFlags(const startupEnvironment& env);

// Supplies --token when the flag is not given, so that the one-time token
// need not sit on a command line.
inline constexpr const char* kEnrollmentTokenVariable = "ONDREL_CLUSTER_ENROLLMENT_TOKEN";

// The environment value trimmed, or the fallback when that is empty.
std::string envOr(const startupEnvironment& env, const char* name, const std::string& fallback);

}  // namespace agent
