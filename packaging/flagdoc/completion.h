// Bash completion scripts for the agent and for ondrel-agentctl, written from
// the same flag and command tables as the manual pages, so that the shell
// offers exactly the flags and commands the programs take.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "agentctl/command.h"
#include "base/error.h"
#include "flagdoc/flag_docs.h"

namespace flagdoc {

// The script for ondrel-server-agent: its flags and what their values name.
base::Result<std::string> renderAgentCompletion(std::span<const flagDoc> agentFlags);

// The script for ondrel-agentctl: a command first, then its own options and
// the agent's flags.
base::Result<std::string> renderAgentctlCompletion(std::span<const agentctl::commandDescription> commands,
                                                   std::span<const flagDoc> agentFlags);

}  // namespace flagdoc
