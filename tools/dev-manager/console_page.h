// The frame every console page shares: head, style sheet, header, and the
// few lines of script that refresh the live part in place every few
// seconds, so the reader keeps their scroll position.
#pragma once

#include <string>
#include <string_view>

#include "dev-manager/http_types.h"

namespace devmanager {

inline constexpr int kConsoleRefreshSeconds = 5;

// A whole page: `title` is plain text (escaped here), `liveHtml` the markup
// of the part that refreshes, as `fragmentReply` serves it.
httpReply pageReply(int status, std::string_view title, std::string_view liveHtml);
// The live part alone, for the refresh script.
httpReply fragmentReply(int status, std::string liveHtml);

// The Content-Security-Policy of the pages: nothing from elsewhere, no
// script but the refresh script.
std::string consoleSecurityPolicy();

}  // namespace devmanager
