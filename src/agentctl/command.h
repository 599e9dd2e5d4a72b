// ondrel-agentctl's command line: the operator tool for the agent on this
// host. It reads what the agent writes; it changes nothing.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "agent/cli.h"
#include "agentctl/doctor.h"
#include "agentctl/environment_file.h"
#include "base/timeutil.h"

namespace agentctl {

// Exit statuses of `status`; `doctor` exits 1 when any check fails.
inline constexpr int kAllWell = 0;
inline constexpr int kNeedsAttention = 1;
inline constexpr int kCannotRead = 2;  // also a malformed command line

struct commandEnvironment {
  agent::startupEnvironment startup;  // supplies the agent's flag defaults
  std::string environmentFile = kPackagedEnvironmentFile;
  std::function<base::Time()> now = [] { return base::Time::nowUTC(); };
  bool terminal = false;  // standard output is a terminal: colour
  doctorHost doctor;      // what `doctor` probes besides the settings
};

struct commandResult {
  int exitStatus = 0;
  std::string standardOutput;
  std::string standardError;
};

// What the manual page and the shell completion say about each command.
struct commandOption {
  std::string_view name;  // without dashes
  std::string_view help;
};
struct commandExit {
  int status;
  std::string_view meaning;
};
struct commandDescription {
  std::string_view name;
  std::string_view summary;
  std::span<const commandOption> options;  // besides the agent's own flags
  std::span<const commandExit> exits;
};
std::span<const commandDescription> commandTable();

// args excludes the program name.
commandResult runAgentctl(std::span<const std::string> args, const commandEnvironment& env);

}  // namespace agentctl
