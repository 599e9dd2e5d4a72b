/*
 * Turns cumulative processor counters into a busy percentage. Host::cpuPercent() takes two
 * readings with a wait between them, and busyPercent() compares the sums that busyAndTotal() makes
 * of each.
 */
#include "hoststats/hoststats.h"

#include <algorithm>

namespace hoststats {
namespace {

struct BusyAndTotal {
  double busy = 0;
  double total = 0;
};

BusyAndTotal busyAndTotal(const CpuTimes& t) {
  // Guest time is part of user and nice already; counting it again would
  // inflate both sides.
  double total = static_cast<double>(t.user) + static_cast<double>(t.nice) +
                 static_cast<double>(t.system) + static_cast<double>(t.idle) +
                 static_cast<double>(t.iowait) + static_cast<double>(t.irq) +
                 static_cast<double>(t.softirq) + static_cast<double>(t.steal);
  double busy = total - static_cast<double>(t.idle) - static_cast<double>(t.iowait);
  return {busy, total};
}

}  // namespace

double busyPercent(const CpuTimes& before, const CpuTimes& after) {
  BusyAndTotal a = busyAndTotal(before);
  BusyAndTotal b = busyAndTotal(after);
  // Counters that stood still or went backwards give 0, and the next check keeps the divisor above
  // zero. With busy going from 100 to 150 and total from 1000 to 1200, the result is 50 / 200 *
  // 100 = 25.
  if (b.busy <= a.busy) return 0;
  if (b.total <= a.total) return 100;
  return std::clamp((b.busy - a.busy) / (b.total - a.total) * 100, 0.0, 100.0);
}

base::Result<double> Host::cpuPercent(base::Duration sample, const base::ContextPtr& ctx) const {
  auto before = cpuTimes();
  if (!before) return base::fail(before.error());
  // A true result means the context ended during the wait, so no second reading is taken. Without
  // a positive sample, ctx is not used.
  if (sample > base::Duration::zero() && ctx->waitFor(sample)) {
    return base::fail(ctx->errOrCancelled());
  }
  auto after = cpuTimes();
  if (!after) return base::fail(after.error());
  return busyPercent(*before, *after);
}

}  // namespace hoststats
