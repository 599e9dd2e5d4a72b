/*
 * Turns raw numbers and times into the short texts shown in the console, and identifiers into URL
 * path segments. Byte counts share the plots' formatter, so tables and plot captions write sizes
 * alike. Ages are built on the duration text, which shows at most two neighbouring units.
 */
#include "dev-manager/console_format.h"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "dev-manager/svg_plot.h"

namespace devmanager {

std::string formatByteCount(int64_t bytes) { return formatPlotValue(static_cast<double>(bytes), plotUnit::bytes); }

std::string formatClockTime(const base::Time& time) {
  if (time.isZero()) return "never";
  time_t seconds = static_cast<time_t>(time.unixSeconds);
  struct tm parts {};
  // gmtime_r returns null when the year does not fit its result, so such times fall back to RFC
  // 3339 text.
  if (gmtime_r(&seconds, &parts) == nullptr) return base::formatRFC3339Nano(time);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string formatSeconds(int64_t seconds) {
  struct unit {
    int64_t seconds;
    std::string_view name;
  };
  static constexpr std::array<unit, 4> kUnits = {{{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}}};
  if (seconds <= 0) return "0 s";
  for (size_t i = 0; i < kUnits.size(); ++i) {
    // Stops at the largest unit that fits. 93784 seconds gives 1 d with 7384 left, which is 2 h,
    // so "1 d 2 h"; the remaining 184 seconds are dropped.
    if (seconds < kUnits[i].seconds) continue;
    std::string text = fmt::format("{} {}", seconds / kUnits[i].seconds, kUnits[i].name);
    int64_t rest = seconds % kUnits[i].seconds;
    // The second unit is left out when it would be zero: 86460 seconds is "1 d", not "1 d 0 h".
    if (i + 1 < kUnits.size() && rest >= kUnits[i + 1].seconds) {
      text += fmt::format(" {} {}", rest / kUnits[i + 1].seconds, kUnits[i + 1].name);
    }
    return text;
  }
  return "0 s";
}

std::string formatAge(const base::Time& then, const base::Time& now) {
  if (then.isZero()) return "never";
  // The cast truncates toward zero, so a difference under one second in either direction reads
  // "now".
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.sub(then)).count();
  if (seconds < 0) return "in " + formatSeconds(-seconds);
  if (seconds == 0) return "now";
  return formatSeconds(seconds) + " ago";
}

std::string urlPathSegment(std::string_view text) {
  std::string out;
  // Unsigned matters here: bytes above 0x7F must format as two hex digits, not as negative
  // numbers. "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace devmanager
