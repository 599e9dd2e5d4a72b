// The fixed "now" the dev Manager's tests hand to code that takes the time.
#pragma once

#include "base/timeutil.h"

namespace devmanager::testclock {

inline const base::Time kNow{1767225600, 0, 0};  // 2026-01-01T00:00:00Z

}  // namespace devmanager::testclock
