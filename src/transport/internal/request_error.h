// Request failures in the form Go's HTTP client gives them:
// `Post "https://manager/api/v1/infrastructure/heartbeat": <cause>`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace transport::internal {

// The URL with a password replaced by "***", so none reaches a log line.
std::string redactedUrl(std::string_view url);

// The cause stays attached, so kind queries (isCancelled, ...) still work.
base::Error requestError(std::string_view method, std::string_view url, base::Error cause);

}  // namespace transport::internal
