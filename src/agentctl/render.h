// The two faces of a status report: aligned text for people, and a stable
// JSON document for scripts (its shape is described in README.md).
#pragma once

#include <string>

#include "agentctl/report.h"

namespace agentctl {

inline constexpr int64_t kStatusJSONFormat = 1;

std::string renderStatusText(const statusReport& report, bool colour);
std::string renderStatusJSON(const statusReport& report);

}  // namespace agentctl
