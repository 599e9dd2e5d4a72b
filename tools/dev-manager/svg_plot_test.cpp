/*
 * Checks the plot code from the inside out: the two scales, then the number and time texts, then
 * whole pictures. The picture tests read the SVG text back with regular expressions and count path
 * commands, dots and labels instead of comparing complete output. Series are mostly built by
 * line() from a fixed midnight, so the expected times are short and known. Extreme and missing
 * values recur throughout, as they must neither leave the picture nor print as nan or inf.
 */
#include "dev-manager/svg_plot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace devmanager {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kT0 = 1767225600;  // 2026-01-01T00:00:00Z

// Returns the first capture group of each match, so a pattern needs one group around the part it
// wants.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

// The d attributes of the drawn series.
std::vector<std::string> plotSeriesPaths(const std::string& svg) { return matches(svg, R"(class="series" d="([^"]*)\")"); }

size_t occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every coordinate written into the picture lies inside its 520x220 box.
void expectInsideViewBox(const std::string& svg) {
  // The whitespace before the name keeps x from also matching the end of cx.
  for (const auto& number : matches(svg, R"(\s(?:x|y|x1|x2|y1|y2|cx|cy)="([^"]*)\")")) {
    // stod reads "nan" and "inf" as numbers, so the finite check is needed beside the range.
    double value = std::stod(number);
    EXPECT_TRUE(std::isfinite(value) && value >= 0 && value <= 520) << number;
  }
  for (const auto& d : plotSeriesPaths(svg)) {
    for (const auto& pair : matches(d, R"(([-0-9.e+]+,[-0-9.e+]+))")) {
      double x = std::stod(pair.substr(0, pair.find(',')));
      double y = std::stod(pair.substr(pair.find(',') + 1));
      EXPECT_TRUE(x >= 0 && x <= 520 && y >= 0 && y <= 220) << pair;
    }
  }
}

// One point per value, one second apart unless told otherwise, starting at kT0.
plotSeries line(std::vector<double> values, double spacing = 1) {
  plotSeries series;
  for (size_t i = 0; i < values.size(); ++i) series.points.push_back({kT0 + static_cast<double>(i) * spacing, values[i]});
  return series;
}

TEST(ValueScale, CoversTheRangeWithRoundTicks) {
  struct testCase {
    double low, high;
  };
  // Besides plain ranges: flat ones at and away from zero, one across zero, a difference tiny for
  // its magnitude, values beyond the drawing limit, and ends given in reverse.
  for (auto [low, high] : std::vector<testCase>{{0, 100},
                                                {0, 0},
                                                {5, 5},
                                                {-3, 7},
                                                {-250, -10},
                                                {0.001, 0.004},
                                                {9.2e18, 9.2e18 + 1024},
                                                {0, 1e308},
                                                {-1e308, 1e308},
                                                {42, 3}}) {
    SCOPED_TRACE(testing::Message() << low << " .. " << high);
    axisScale scale = valueScale(low, high);
    ASSERT_TRUE(std::isfinite(scale.min) && std::isfinite(scale.max));
    EXPECT_LT(scale.min, scale.max);
    // The expected ends are held to 1e300 either way, since valueScale clamps there: for -1e308
    // the axis need only reach -1e300.
    EXPECT_LE(scale.min, std::max(std::min(low, high), -1e300));
    EXPECT_GE(scale.max, std::min(std::max(low, high), 1e300));
    ASSERT_GE(scale.ticks.size(), 2u);
    EXPECT_LE(scale.ticks.size(), 12u);
    for (size_t i = 0; i < scale.ticks.size(); ++i) {
      EXPECT_TRUE(std::isfinite(scale.ticks[i]));
      EXPECT_GE(scale.ticks[i], scale.min);
      EXPECT_LE(scale.ticks[i], scale.max);
      if (i > 0) {
        EXPECT_GT(scale.ticks[i], scale.ticks[i - 1]);
      }
    }
  }
}

TEST(ValueScale, PicksStepsOfOneTwoOrFive) {
  EXPECT_THAT(valueScale(0, 100).ticks, testing::ElementsAre(0, 20, 40, 60, 80, 100));
  // Compared with a tolerance because multiples of 0.2 are not exact in binary.
  EXPECT_THAT(valueScale(0, 0).ticks,
              testing::Pointwise(testing::DoubleNear(1e-12), std::vector<double>{0, 0.2, 0.4, 0.6, 0.8, 1}));
  constexpr double kMiB = 1024 * 1024;
  // A fifth of 512 MiB is 102.4 MiB, which rounds up to steps of 200, and the axis ends at the
  // first step past the data.
  EXPECT_THAT(valueScale(0, 512 * kMiB, plotUnit::bytes).ticks,
              testing::ElementsAre(0, 200 * kMiB, 400 * kMiB, 600 * kMiB))
      << "byte axes step by round binary units";
  axisScale negative = valueScale(-3, 7);
  EXPECT_THAT(negative.ticks, testing::Contains(0.0)) << "an axis across zero marks zero";
  EXPECT_EQ(negative.min, -4);
  EXPECT_EQ(negative.max, 8);
}

TEST(TimeScale, TicksAtWholeTimeSteps) {
  // An instant gets 30 s on each side. The 60 s span fits six steps of 10 s, and the first
  // multiple of 10 after kT0 - 29.5 is kT0 - 20.
  axisScale single = timeScale(kT0 + 0.5, kT0 + 0.5);
  EXPECT_EQ(single.min, kT0 - 29.5);
  EXPECT_EQ(single.max, kT0 + 30.5);
  EXPECT_THAT(single.ticks, testing::ElementsAre(kT0 - 20, kT0 - 10, kT0, kT0 + 10, kT0 + 20, kT0 + 30));

  // 10 s would need ten steps of 1 s, so the step is 2. The axis begins at 0.2, so kT0 itself gets
  // no tick.
  axisScale tenSeconds = timeScale(kT0 + 0.2, kT0 + 10.2);
  EXPECT_THAT(tenSeconds.ticks, testing::ElementsAre(kT0 + 2, kT0 + 4, kT0 + 6, kT0 + 8, kT0 + 10));

  // The extra second makes the span 3601 s, just over six steps of 600, so the step is 900.
  axisScale hour = timeScale(kT0 - 1, kT0 + 3600);
  EXPECT_THAT(hour.ticks, testing::ElementsAre(kT0, kT0 + 900, kT0 + 1800, kT0 + 2700, kT0 + 3600));
  // Longer than six single days, so this takes the step of several whole days.
  EXPECT_LE(timeScale(kT0, kT0 + 400 * 86400).ticks.size(), 7u);
}

TEST(PlotText, ValuesCarryTheirUnits) {
  struct testCase {
    double value;
    plotUnit unit;
    std::string text;
  };
  for (const auto& c : std::vector<testCase>{{0, plotUnit::bytes, "0 B"},
                                             {1536, plotUnit::bytes, "1.5 KiB"},
                                             {-2048, plotUnit::bytes, "-2 KiB"},
                                             {3.5 * 1024 * 1024 * 1024, plotUnit::bytes, "3.5 GiB"},
                                             {1048576, plotUnit::bytesPerSecond, "1 MiB/s"},
                                             {12.5, plotUnit::percent, "12.5 %"},
                                             {0.75, plotUnit::plain, "0.75"},
                                             {-0.001, plotUnit::plain, "-0.001"},
                                             {2.5e9, plotUnit::plain, "2.5e+09"},
                                             {1e300, plotUnit::bytes, "8.67e+281 EiB"}}) {
    EXPECT_EQ(formatPlotValue(c.value, c.unit), c.text);
  }
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds; without seconds the time is cut, not
  // rounded.
  EXPECT_EQ(formatPlotTime(kT0 + 3723, true), "01:02:03");
  EXPECT_EQ(formatPlotTime(kT0 + 3723, false), "01:02");
  EXPECT_EQ(formatPlotTime(1e300, true), "?");
}

TEST(SvgPlot, DrawsAxesUnitsTimesAndALine) {
  // The samples end at 50, so the "100 %" label below can only come from the ceiling.
  plotSpec spec{"Processor use", plotUnit::percent, {line({10, 30, 20, 50})}, 0.0, 100.0, 0};
  std::string svg = renderSvgPlot(spec);
  EXPECT_THAT(svg, AllOf(testing::StartsWith("<svg xmlns=\"http://www.w3.org/2000/svg\""), testing::EndsWith("</svg>"),
                         HasSubstr("<title>Processor use</title>"), HasSubstr(">100 %</text>"),
                         HasSubstr(">0 %</text>"), HasSubstr(">00:00:01</text>"), HasSubstr(">UTC</text>")));
  auto paths = plotSeriesPaths(svg);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(occurrences(paths[0], "M"), 1u);
  // Four joined points are one move and three lines.
  EXPECT_EQ(occurrences(paths[0], "L"), 3u);
  // Higher values are drawn higher up: 50 % sits above 10 %.
  auto points = matches(paths[0], R"(,([-0-9.]+))");
  ASSERT_EQ(points.size(), 4u);
  EXPECT_LT(std::stod(points[3]), std::stod(points[0]));
  expectInsideViewBox(svg);
}

TEST(SvgPlot, AnEmptySeriesSaysSoAndDrawsNoLine) {
  // Three ways to have nothing to draw: no series, a series without points, and points without a
  // reading.
  for (auto series : std::vector<std::vector<plotSeries>>{{}, {plotSeries{}}, {line({NAN, NAN})}}) {
    std::string svg = renderSvgPlot({"Load", plotUnit::plain, series, std::nullopt, std::nullopt, 0});
    EXPECT_THAT(svg, HasSubstr("no samples yet"));
    EXPECT_THAT(svg, Not(HasSubstr("class=\"series\"")));
    EXPECT_THAT(svg, Not(HasSubstr("<circle")));
    EXPECT_THAT(svg, HasSubstr(">0</text>")) << "the value axis is still drawn";
    expectInsideViewBox(svg);
  }
}

TEST(SvgPlot, ASingleSampleIsADotInTheMiddle) {
  std::string svg = renderSvgPlot({"Memory", plotUnit::bytes, {line({512.0 * 1024 * 1024})}, 0.0, std::nullopt, 0});
  EXPECT_TRUE(plotSeriesPaths(svg).empty());
  auto cx = matches(svg, R"(<circle class="dot" cx="([^"]*)\")");
  ASSERT_EQ(cx.size(), 1u);
  // The time axis reaches 30 s to each side of the lone sample, which puts it at x = 291.
  EXPECT_NEAR(std::stod(cx[0]), (76 + 506) / 2.0, 1.0) << "halfway between the axis and the right edge";
  EXPECT_THAT(svg, HasSubstr(">00:00:00</text>"));
  EXPECT_THAT(svg, HasSubstr("MiB</text>"));
  expectInsideViewBox(svg);
}

TEST(SvgPlot, GapsBreakTheLine) {
  // A missing reading, then samples 30 s apart where 1 s is usual.
  plotSeries series = line({1, 2, NAN, 3, 4});
  series.points.push_back({kT0 + 40, 5});
  series.points.push_back({kT0 + 41, 6});
  series.points.push_back({kT0 + 80, 7});  // alone after a gap
  std::string svg = renderSvgPlot({"Load", plotUnit::plain, {series}, std::nullopt, std::nullopt, 3});
  auto paths = plotSeriesPaths(svg);
  ASSERT_EQ(paths.size(), 1u);
  // With a limit of 3 s the runs are 0-1, 3-4 and 40-41, each one move and one line. The point at
  // 80 is a run of its own and becomes the dot.
  EXPECT_EQ(occurrences(paths[0], "M"), 3u) << paths[0];
  EXPECT_EQ(occurrences(paths[0], "L"), 3u) << paths[0];
  EXPECT_EQ(occurrences(svg, "<circle"), 1u) << "the lone last sample";

  // Without a limit 3, 4, 40, 41 and 80 form a single run, so only two moves are left.
  std::string joined = renderSvgPlot({"Load", plotUnit::plain, {series}, std::nullopt, std::nullopt, 0});
  EXPECT_EQ(occurrences(plotSeriesPaths(joined)[0], "M"), 2u) << "without a gap limit only the missing reading breaks it";
}

TEST(SvgPlot, HugeAndNegativeValuesStayInsideThePicture) {
  // In the last case the infinite point is dropped, and the two left still make a line. The second
  // case is flat at a size where neighbouring doubles are far apart.
  for (auto values : std::vector<std::vector<double>>{{1e308, 0, -1e308},
                                                      {9.2e18, 9.2e18, 9.2e18},
                                                      {-5, -1, -3},
                                                      {INFINITY, 1, 2}}) {
    std::string svg = renderSvgPlot({"x", plotUnit::bytesPerSecond, {line(values)}, std::nullopt, std::nullopt, 0});
    expectInsideViewBox(svg);
    EXPECT_THAT(svg, Not(HasSubstr("nan")));
    EXPECT_THAT(svg, Not(HasSubstr("inf")));
    EXPECT_EQ(plotSeriesPaths(svg).size(), 1u);
  }
  std::string negative = renderSvgPlot({"x", plotUnit::plain, {line({-5, -1, -3})}, std::nullopt, std::nullopt, 0});
  // -5 to -1 gives steps of 1, so the lowest tick is the lowest value itself.
  EXPECT_THAT(negative, HasSubstr(">-5</text>"));
}

TEST(SvgPlot, SeveralSeriesGetALegendAndTheirOwnColours) {
  plotSeries receive = line({1, 2, 3});
  receive.name = "receive";
  plotSeries send = line({3, 2, 1});
  // Markup characters in a name must come out escaped, or they would break the SVG.
  send.name = "<send>";
  std::string svg = renderSvgPlot({"Network", plotUnit::bytesPerSecond, {receive, send}, 0.0, std::nullopt, 0});
  EXPECT_EQ(plotSeriesPaths(svg).size(), 2u);
  EXPECT_THAT(svg, AllOf(HasSubstr(">receive</text>"), HasSubstr(">&lt;send&gt;</text>")));
  // Captures the stroke colour of each series path, in drawing order.
  auto colours = matches(svg, R"(class="series" d="[^"]*" fill="none" stroke="([^"]*)\")");
  ASSERT_EQ(colours.size(), 2u);
  EXPECT_NE(colours[0], colours[1]);
}

}  // namespace
}  // namespace devmanager
