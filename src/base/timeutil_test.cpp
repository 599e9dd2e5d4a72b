/*
 * Pins the exact text and the arithmetic of durations and timestamps. Durations are formatted and
 * parsed from separate tables, while timestamps also go both ways: a text is parsed, formatted
 * again and has to come back unchanged. The remaining tests add and subtract around a second
 * boundary and at the ends of the 64-bit seconds range.
 */
#include "base/timeutil.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Duration, FormatsInCompactUnitForm) {
  struct Case {
    Duration value;
    const char* text;
  };
  // A larger unit brings the smaller ones with it even at zero, so 60s reads 1m0s. Below a second
  // the largest fitting unit takes the fraction, so 1500us reads 1.5ms.
  const Case cases[] = {
      {0s, "0s"},           {1s, "1s"},           {60s, "1m0s"},          {90min, "1h30m0s"},
      {1500ms, "1.5s"},     {250ms, "250ms"},     {1500us, "1.5ms"},      {1us, "1\xC2\xB5s"},
      {7ns, "7ns"},         {-2s, "-2s"},         {30s + 1ns, "30.000000001s"}, {61min, "1h1m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.value), c.text) << c.value.count();
}

TEST(Duration, ParsesUnitSequencesAndRefusesBadText) {
  EXPECT_EQ(parseDuration("30s").value(), 30s);
  EXPECT_EQ(parseDuration("1h30m").value(), 90min);
  EXPECT_EQ(parseDuration("1.5s").value(), 1500ms);
  EXPECT_EQ(parseDuration("100ms").value(), 100ms);
  EXPECT_EQ(parseDuration("2us").value(), 2us);
  EXPECT_EQ(parseDuration("0").value(), 0s);
  EXPECT_EQ(parseDuration("-1m").value(), -60s);
  // Zero may stand without a unit, as above, but 10 may not. A sign may lead the text but not a
  // later term, as in 1h-2m.
  for (const char* bad : {"", "10", "s", "1x", "1.s.", "abc", "1h-2m"}) {
    EXPECT_FALSE(parseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseDuration("5").error().message(), "time: missing unit in duration \"5\"");
}

TEST(Time, FormatsRFC3339WithTrimmedFraction) {
  EXPECT_EQ(formatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339Nano(Time{0, 0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339Nano(Time{1700000000, 120000000, 0}), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(formatRFC3339Nano(Time{1700000000, 1, 7200}), "2023-11-15T00:13:20.000000001+02:00");
  // The offset is -19800 s, so 22:13:20 UTC shows as 16:43:20; 999999 ns is just short of a
  // millisecond and truncates to .000.
  EXPECT_EQ(formatRFC3339Millis(Time{1700000000, 999999, -5 * 3600 - 1800}), "2023-11-14T16:43:20.000-05:30");
}

TEST(Time, ParsesWhatItFormats) {
  // The 1969 text lies before the epoch: it is -1 s plus 500000000 ns, since nanos count forward
  // from the second.
  for (const char* text : {"0001-01-01T00:00:00Z", "2023-11-14T22:13:20.12Z", "2024-02-29T23:59:59.999999999-07:00",
                           "1969-12-31T23:59:59.5Z"}) {
    auto parsed = parseRFC3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(formatRFC3339Nano(*parsed), text);
  }
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  for (const char* bad : {"2023-02-29T00:00:00Z", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T25:00:00Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Time, ArithmeticAcrossSecondBoundaries) {
  Time t{100, 900000000, 0};
  Time later = t.add(200ms);
  EXPECT_EQ(later.unixSeconds, 101);
  EXPECT_EQ(later.nanos, 100000000);
  EXPECT_EQ(later.sub(t), 200ms);
  EXPECT_TRUE(t.before(later));
  EXPECT_TRUE(t.add(6h).equal(Time{100 + 6 * 3600, 900000000, 3600}));
  EXPECT_EQ(t.add(-1s).unixSeconds, 99);
}

// Times decoded from outside (a token's expiry, a fuzzed clock) may sit at
// the edge of the range; adding to them saturates instead of overflowing.
TEST(Time, AddingPastTheRangeSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  Time top{kMax - 100, 999999999, 0};
  // An hour would pass the maximum and is clamped, 100 s lands on it exactly, and 1 ns tips the
  // full fraction over into second kMax - 99.
  EXPECT_EQ(top.add(1h).unixSeconds, kMax);
  EXPECT_EQ(top.add(100s).unixSeconds, kMax);
  EXPECT_EQ(top.add(1ns).unixSeconds, kMax - 99);
  EXPECT_EQ((Time{kMax, 999999999, 0}.add(1ns).unixSeconds), kMax);
  Time bottom{kMin + 100, 0, 0};
  EXPECT_EQ(bottom.add(-1h).unixSeconds, kMin);
  EXPECT_EQ(bottom.add(-1h).nanos, 0);
  EXPECT_EQ((Time{kMin, 0, 0}.add(-1ns).unixSeconds), kMin);
  EXPECT_TRUE(top.add(-1h).before(top));
}

}  // namespace
}  // namespace base
