// Wall-clock timestamps (RFC 3339 text, zero time at year 1) and durations in
// the compact unit form used on the wire and in logs ("1h30m0s").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// A point in time with the zone offset it carries. The default value is the
// zero time 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;          // 0..999999999
  int32_t offsetSeconds = 0;  // east of UTC

  static Time nowUTC();
  static Time nowLocal();
  static Time fromUnixNanos(int64_t nanos);

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  Time utc() const { return Time{unixSeconds, nanos, 0}; }
  Time add(Duration d) const;
  // Difference this - other.
  Duration sub(const Time& other) const;
  bool before(const Time& other) const;
  bool after(const Time& other) const { return other.before(*this); }
  // Same instant, regardless of offset.
  bool equal(const Time& other) const {
    return unixSeconds == other.unixSeconds && nanos == other.nanos;
  }
};

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, "Z" for
// UTC or a signed hh:mm offset.
std::string formatRFC3339Nano(const Time& time);
// RFC 3339 with exactly three fractional digits (milliseconds, truncated).
std::string formatRFC3339Millis(const Time& time);
Result<Time> parseRFC3339(std::string_view text);

// "1h30m0s", "1.5s", "250ms", "0s".
std::string formatDuration(Duration d);
// A signed sequence of decimal numbers with units ns, us (µs), ms, s, m, h.
Result<Duration> parseDuration(std::string_view text);

}  // namespace base
