// A fixed start for tests that step the network agent's time by hand.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/timeutil.h"

namespace networkagent::testing {

inline const base::Time kStart = base::Time::fromUnixNanos(1'700'000'000'000'000'000);

inline base::Time at(int64_t seconds) { return kStart.add(std::chrono::seconds(seconds)); }

}  // namespace networkagent::testing
