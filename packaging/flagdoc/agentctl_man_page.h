// The manual page ondrel-agentctl(8), written from the tool's command table
// and the agent's flag table (for the paths it reads).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "agentctl/command.h"
#include "base/error.h"
#include "flagdoc/flag_docs.h"

namespace flagdoc {

// Fails when a flag that the page's FILES section names has no default.
base::Result<std::string> renderAgentctlManPage(std::span<const agentctl::commandDescription> commands,
                                                std::span<const flagDoc> agentFlags, std::string_view version);

}  // namespace flagdoc
