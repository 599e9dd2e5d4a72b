// How the console writes numbers, sizes, times and ages. Plain text: the
// page escapes it like every other value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/timeutil.h"

namespace devmanager {

// "1.5 GiB"; "0 B".
std::string formatByteCount(int64_t bytes);
// "2025-01-31 13:04:05 UTC"; "never" for the zero time.
std::string formatClockTime(const base::Time& time);
// "now", "3 s ago", "4 min ago", "2 h ago", "3 d ago"; "in 5 s" for a time
// ahead of `now` (clocks disagree).
std::string formatAge(const base::Time& then, const base::Time& now);
// "1 d 2 h", "3 h 4 min", "5 min 6 s", "7 s".
std::string formatSeconds(int64_t seconds);
// The text as one path segment of a URL: everything but letters, digits
// and "-._~" percent-encoded.
std::string urlPathSegment(std::string_view text);

}  // namespace devmanager
