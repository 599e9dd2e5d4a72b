// The manual page ondrel-server-agent(8), written from the flag table.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "flagdoc/flag_docs.h"

namespace flagdoc {

// Fails when a flag that the page's FILES section names has no default.
base::Result<std::string> renderManPage(std::span<const flagDoc> flags, std::string_view version);

}  // namespace flagdoc
