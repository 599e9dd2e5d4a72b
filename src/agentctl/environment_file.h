// The packaged environment file of the agent's systemd unit, read for the
// agent's flags and, by `doctor`, its proxy variables: its other variables
// are secrets the tool never needs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agentctl {

inline constexpr const char* kPackagedEnvironmentFile = "/etc/default/ondrel-server-agent";
inline constexpr const char* kAgentArgumentsVariable = "ONDREL_SERVER_AGENT_ARGS";

// The arguments of ONDREL_SERVER_AGENT_ARGS as the unit's unquoted
// $ONDREL_SERVER_AGENT_ARGS passes them: split at white space. A missing
// file or variable gives none (the agent's defaults).
base::Result<std::vector<std::string>> agentArgumentsFromEnvironmentFile(const std::string& path);

// The same from the file's text.
std::vector<std::string> agentArgumentsFromEnvironmentText(std::string_view text);

// HTTPS_PROXY, HTTP_PROXY and NO_PROXY (either case) as the unit passes
// them to the agent. A missing file gives none.
base::Result<std::map<std::string, std::string>> proxyVariablesFromEnvironmentFile(const std::string& path);

// The same from the file's text.
std::map<std::string, std::string> proxyVariablesFromEnvironmentText(std::string_view text);

}  // namespace agentctl
