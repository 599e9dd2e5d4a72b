/*
 * Converts between clock readings, RFC 3339 text and duration text. A Time holds seconds since
 * 1970 in UTC, nanoseconds from 0 to 999999999 and an offset that shifts only what is printed.
 * Formatting turns seconds into a calendar date with civilFromSeconds, and parsing goes back with
 * daysFromCivil; both are plain arithmetic, and only nowLocal asks the system for a time zone.
 * Durations are signed 64-bit counts of nanoseconds.
 */
#include "base/timeutil.h"

#include <time.h>

#include <array>
#include <cstdio>
#include <limits>

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so the leap day comes last and January and February belong to the
  // year before.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted first to round down: year -1 falls
  // in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The term with 153 sums the month lengths since March: April (1) gives 31, May (2) gives 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, which thus
  // comes out as 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromSeconds(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Rounds down for times before 1970: second -1 becomes day -1 with 86399 left, which is 23:59:59
  // on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Leap days are taken out before dividing by 365. Day 1460 is the leap day that ends year 3;
  // without the correction it would give year 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February, which belong to the next calendar
  // year; the line below adds it.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Civil c{y + (m <= 2), m, d, 0, 0, 0};
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

std::string formatWithFraction(const Time& time, int fractionDigits, bool trimZeros) {
  Civil c = civilFromSeconds(time.unixSeconds + time.offsetSeconds);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year),
                        c.month, c.day, c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (fractionDigits > 0) {
    char frac[16];
    // Printed with all nine digits and then cut, not rounded: 1999999 ns gives "001" for three
    // digits.
    std::snprintf(frac, sizeof frac, "%09d", time.nanos);
    std::string digits(frac, static_cast<size_t>(fractionDigits));
    if (trimZeros) {
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
    }
    // When trimming leaves no digits the dot goes too, while the millisecond form keeps ".000".
    if (!digits.empty()) out.append(".").append(digits);
  }
  if (time.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    int offset = time.offsetSeconds;
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off before dividing, so -5400 prints as -01:30 and the minutes carry no
    // sign of their own.
    if (offset < 0) offset = -offset;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, offset / 3600, offset / 60 % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Time fromTimespec(const timespec& ts, int32_t offset) {
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), offset};
}

// Needs exactly count digits. On false, out may be unset or hold part of the number, so callers
// must not use it.
bool readDigits(std::string_view text, size_t pos, size_t count, unsigned& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

Time Time::nowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fromTimespec(ts, 0);
}

Time Time::nowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &local);
  // tm_gmtoff is in seconds east of UTC and includes daylight saving time at this moment.
  return fromTimespec(ts, static_cast<int32_t>(local.tm_gmtoff));
}

Time Time::fromUnixNanos(int64_t nanos) {
  int64_t seconds = nanos / kNanosPerSecond;
  int64_t rem = nanos % kNanosPerSecond;
  // Keeps nanos from going negative: -1 becomes second -1 with 999999999 ns.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --seconds;
  }
  return Time{seconds, static_cast<int32_t>(rem), 0};
}

Time Time::add(Duration d) const {
  // The remainder has the sign of d and is below one second, so one carry is enough. Adding -500
  // ms to 200 ms gives -300 ms, stored as 700 ms with a carry of -1.
  int64_t total = static_cast<int64_t>(nanos) + d.count() % kNanosPerSecond;
  int64_t carry = 0;
  if (total >= kNanosPerSecond) {
    total -= kNanosPerSecond;
    carry = 1;
  } else if (total < 0) {
    total += kNanosPerSecond;
    carry = -1;
  }
  // A time read from outside can sit at the edge of the range: saturate
  // there instead of overflowing.
  int64_t seconds = 0;
  if (__builtin_add_overflow(unixSeconds, d.count() / kNanosPerSecond, &seconds) ||
      __builtin_add_overflow(seconds, carry, &seconds)) {
    bool forward = d.count() > 0;
    return Time{forward ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min(),
                forward ? static_cast<int32_t>(kNanosPerSecond - 1) : 0, offsetSeconds};
  }
  return Time{seconds, static_cast<int32_t>(total), offsetSeconds};
}

Duration Time::sub(const Time& other) const {
  // Saturates like Go's Time.Sub for spans beyond ~292 years.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  int64_t seconds = unixSeconds - other.unixSeconds;
  // The limit is a second short of the full range, which leaves room for the nanosecond difference
  // added below.
  if (seconds > kMaxSeconds) return Duration(std::numeric_limits<int64_t>::max());
  if (seconds < -kMaxSeconds) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(seconds * kNanosPerSecond + (nanos - other.nanos));
}

// Offsets are ignored: the same instant written in two zones is not before itself.
bool Time::before(const Time& other) const {
  return unixSeconds < other.unixSeconds || (unixSeconds == other.unixSeconds && nanos < other.nanos);
}

std::string formatRFC3339Nano(const Time& time) { return formatWithFraction(time, 9, true); }

std::string formatRFC3339Millis(const Time& time) { return formatWithFraction(time, 3, false); }

Result<Time> parseRFC3339(std::string_view text) {
  auto bad = [&] { return failf("parsing time {}: not RFC 3339", quote(text)); };
  unsigned year, month, day, hour, minute, second;
  // The shortest valid form has 20 bytes, so the fixed positions up to 18 exist. The || chain
  // stops at the first mismatch.
  if (text.size() < 20 || !readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) ||
      text[7] != '-' || !readDigits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !readDigits(text, 11, 2, hour) || text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' ||
      !readDigits(text, 17, 2, second)) {
    return bad();
  }
  // February has 29 here, and the separate leap test below refuses that day in common years. The
  // month is range-checked before it is used as an index.
  static constexpr std::array<unsigned, 12> kDaysInMonth{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59) {
    return failf("parsing time {}: field out of range", quote(text));
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Worth of the first digit after the dot, so ".5" adds 500000000. After nine digits it reaches
    // 0, and further digits are accepted without effect.
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += static_cast<int32_t>((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    unsigned oh, om;
    // readDigits checks its own bounds; the length test protects the direct look at the colon.
    if (!readDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !readDigits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The text shows local time, so the offset is subtracted: 12:00+02:00 is stored as 10:00 UTC.
  return Time{local - offset, nanos, offset};
}

std::string formatDuration(Duration d) {
  // Same shape as Go's time.Duration.String.
  char buf[32];
  // The text is built backwards from the end of the buffer, smallest unit first; w is the index of
  // the first byte in use.
  size_t w = sizeof buf;
  int64_t value = d.count();
  bool neg = value < 0;
  // The smallest int64 has no positive counterpart, so 1 is added before negating and again after
  // the change to unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);

  // Writes the last prec digits as a fraction without trailing zeros and returns what stands
  // before the dot: 1500 with prec 3 writes ".5" and returns 1.
  auto fmtFrac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      unsigned digit = static_cast<unsigned>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // "µs" in UTF-8, written backwards.
      buf[--w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    // Once a larger unit appears the smaller ones are written even when zero, so 3600 seconds give
    // "1h0m0s". Hours are not turned into days.
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> parseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return failf("time: invalid duration {}", quote(original)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only a lone zero, signed or not, may go without a unit.
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();
  // Accumulate in long double nanoseconds, then range-check.
  long double total = 0;
  // Each round takes one number with its unit, so "1h30m" adds 3600 and 1800 seconds. The sign
  // applies to the whole sum.
  while (!text.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
      digits = true;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // "1.s" and ".5s" pass, but a dot or unit without any digit does not.
    if (!digits) return invalid();
    size_t unitStart = i;
    while (i < text.size() && text[i] != '.' && !(text[i] >= '0' && text[i] <= '9')) ++i;
    // The unit reaches to the next digit or dot, so "1h-30m" yields the unknown unit "h-".
    std::string_view unit = text.substr(unitStart, i - unitStart);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3L;
    else if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else if (unit.empty()) return failf("time: missing unit in duration {}", quote(original));
    else return failf("time: unknown unit {} in duration {}", quote(unit), quote(original));
    total += value * scale;
    if (total > 9223372036854775807.0L) return invalid();
    text.remove_prefix(i);
  }
  // Rounds to the nearest nanosecond, since fractions such as 0.1 are not exact in binary. The
  // total is not negative here; the sign follows.
  int64_t nanos = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -nanos : nanos);
}

}  // namespace base
