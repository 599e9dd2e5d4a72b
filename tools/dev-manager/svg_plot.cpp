/*
 * Draws line plots as SVG text, from a plotSpec to one finished string. renderSvgPlot first finds
 * the range of the usable points, widens it by the optional bounds, and has valueScale and
 * timeScale turn it into axes with round ticks. A frame made of these two scales then maps times
 * and values to picture coordinates for the axes and the series. Points that are not finite take
 * no part in the ranges and break the line. Series keep their index throughout, so legend and line
 * share a colour.
 */
#include "dev-manager/svg_plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "dev-manager/html_escape.h"

namespace devmanager {
namespace {

// Beyond this magnitude values are drawn at the edge: the axis arithmetic
// (high - low, rounding to steps) must stay finite.
constexpr double kLargestValue = 1e300;
// ticksFrom stops at this many ticks whatever the step, so its loop is bounded.
constexpr size_t kMostTicks = 12;

// Sizes in viewBox units. The plot area runs from x 76 to 506 and from y 26 to 190; the margins
// hold the value labels on the left, the legend above and the time labels below.
constexpr double kWidth = 520;
constexpr double kHeight = 220;
constexpr double kLeft = 76;
constexpr double kRight = kWidth - 14;
constexpr double kTop = 26;
constexpr double kBottom = kHeight - 30;

constexpr std::array<std::string_view, 4> kColours = {"#1f6feb", "#d1242f", "#1a7f37", "#9a6700"};

// Colours repeat after the fourth series: index 4 gets the first one again.
std::string_view colour(size_t index) { return kColours[index % kColours.size()]; }

// Infinities become the limits, but NaN passes through, so it has to be filtered out before.
double clampValue(double value) { return std::clamp(value, -kLargestValue, kLargestValue); }

// Up to two decimals for everyday numbers, three significant digits for
// the very large and the very small.
std::string compactNumber(double value) {
  // Covers -0 as well, which the next format would print with its sign.
  if (value == 0) return "0";
  double magnitude = std::fabs(value);
  if (magnitude >= 1e6 || magnitude < 0.01) return fmt::format("{:.3g}", value);
  // 12.5 becomes "12.50" and then "12.5"; 100 becomes "100.00", "100." and then "100". The
  // trimming stops at the point, so zeros of the whole part stay.
  std::string text = fmt::format("{:.2f}", value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text == "-0" ? "0" : text;
}

std::string binaryBytes(double value) {
  static constexpr std::array<std::string_view, 7> kUnits = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double magnitude = std::fabs(value);
  size_t unit = 0;
  // The magnitude decides the unit while value keeps the sign: -2048 gives "-2 KiB". The last unit
  // takes whatever is left, so 1e300 bytes print as "8.67e+281 EiB".
  while (unit + 1 < kUnits.size() && magnitude >= 1024) {
    magnitude /= 1024;
    value /= 1024;
    ++unit;
  }
  return compactNumber(value) + " " + std::string(kUnits[unit]);
}

// The binary unit that labels of this magnitude are written in (1 for
// units that are not bytes), so byte axes step by round MiB or GiB.
double unitSize(plotUnit unit, double magnitude) {
  if (unit != plotUnit::bytes && unit != plotUnit::bytesPerSecond) return 1;
  constexpr int kLargestUnit = 6;  // EiB
  double size = 1;
  // Has to pick the same unit as binaryBytes, or round steps would get uneven labels. 512 MiB
  // stops after two rounds at 1048576.
  for (int i = 0; i < kLargestUnit && magnitude >= size * 1024; ++i) size *= 1024;
  return size;
}

// 1, 2 or 5 times a power of ten, at least `rough`.
double niceStep(double rough) {
  // `rough` must be above zero for the logarithm. For 102.4 the power is 100 and the scaled value
  // 1.024, so the factor is 2 and the step 200.
  double power = std::pow(10.0, std::floor(std::log10(rough)));
  double scaled = rough / power;
  double factor = scaled <= 1 ? 1 : scaled <= 2 ? 2 : scaled <= 5 ? 5 : 10;
  return factor * power;
}

std::vector<double> ticksFrom(double first, double step, double last) {
  std::vector<double> ticks;
  for (size_t i = 0; i < kMostTicks; ++i) {
    // Multiplied from the first tick each time, so rounding errors do not add up along the axis.
    double tick = first + static_cast<double>(i) * step;
    // The small allowance keeps a last tick that rounding has pushed just past the end.
    if (tick > last + step * 1e-6) break;
    if (std::fabs(tick) < step * 1e-9) tick = 0;  // -0 and rounding dust
    ticks.push_back(tick);
  }
  return ticks;
}

// Maps Unix seconds and values into the plot area. Both scales need max above min, as their
// difference is the divisor.
struct frame {
  axisScale time;
  axisScale value;

  double x(double unixSeconds) const {
    return kLeft + (unixSeconds - time.min) / (time.max - time.min) * (kRight - kLeft);
  }
  double y(double value) const {
    // SVG's y grows downwards, so the share is taken off the bottom: on a 0 to 100 axis, 50 lands
    // at 190 - 0.5 * 164 = 108. The value is clamped as valueScale clamps its range, which keeps
    // huge values inside the picture.
    return kBottom - (clampValue(value) - this->value.min) / (this->value.max - this->value.min) * (kBottom - kTop);
  }
};

bool usable(const plotPoint& point) { return std::isfinite(point.unixSeconds) && std::isfinite(point.value); }

void appendAxes(std::string& out, const frame& f, plotUnit unit) {
  for (double tick : f.value.ticks) {
    double y = f.y(tick);
    fmt::format_to(std::back_inserter(out),
                   R"(<line x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" stroke="#d0d7de" stroke-width="1"/>)",
                   kLeft, y, kRight, y);
    fmt::format_to(std::back_inserter(out),
                   R"(<text class="tick" x="{:.1f}" y="{:.1f}" text-anchor="end" font-size="12">{}</text>)",
                   kLeft - 6, y + 4, htmlEscape(formatPlotValue(tick, unit)));
  }
  // Ticks are evenly spaced, so the first pair gives the step. Below a minute "13:04" would repeat
  // on neighbouring ticks; with fewer than two ticks there is no step to judge by, and seconds are
  // shown.
  bool withSeconds = f.time.ticks.size() < 2 || f.time.ticks[1] - f.time.ticks[0] < 60;
  for (double tick : f.time.ticks) {
    double x = f.x(tick);
    fmt::format_to(std::back_inserter(out),
                   R"(<line x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" stroke="#57606a" stroke-width="1"/>)", x,
                   kBottom, x, kBottom + 4);
    fmt::format_to(std::back_inserter(out),
                   R"(<text class="time" x="{:.1f}" y="{:.1f}" text-anchor="middle" font-size="12">{}</text>)", x,
                   kBottom + 16, formatPlotTime(tick, withSeconds));
  }
  fmt::format_to(std::back_inserter(out),
                 R"(<path d="M{:.1f},{:.1f}V{:.1f}H{:.1f}" fill="none" stroke="#57606a" stroke-width="1"/>)", kLeft,
                 kTop, kBottom, kRight);
  fmt::format_to(std::back_inserter(out), R"(<text x="{:.1f}" y="{:.1f}" text-anchor="end" font-size="10">UTC</text>)",
                 kRight, kHeight - 2);
}

void appendLegend(std::string& out, const std::vector<plotSeries>& series) {
  double x = kLeft;
  for (size_t i = 0; i < series.size(); ++i) {
    // Skipping leaves i alone, so the later names still match the colours of their lines.
    if (series[i].name.empty()) continue;
    fmt::format_to(std::back_inserter(out), R"(<rect x="{:.1f}" y="8" width="10" height="10" fill="{}"/>)", x,
                   colour(i));
    fmt::format_to(std::back_inserter(out), R"(<text x="{:.1f}" y="17" font-size="12">{}</text>)", x + 14,
                   htmlEscape(series[i].name));
    // An estimate, as text cannot be measured here: 28 for the box and spacing plus 7 for each
    // byte of the name. "receive" moves the next entry by 77.
    x += 28 + 7.0 * static_cast<double>(series[i].name.size());
  }
}

// One path for the series' joined runs, a dot for each point that stands
// alone between gaps.
void appendSeries(std::string& out, const frame& f, const plotSeries& series, size_t index, double gapSeconds) {
  // A copy, since the spec is const and the points have to be in time order for the gap test and
  // the line.
  std::vector<plotPoint> points = series.points;
  std::stable_sort(points.begin(), points.end(),
                   [](const plotPoint& a, const plotPoint& b) { return a.unixSeconds < b.unixSeconds; });
  // Starts with one empty run, so runs.back() is valid for the first point.
  std::vector<std::vector<plotPoint>> runs(1);
  for (const auto& point : points) {
    if (!usable(point)) {
      // Ends the current run. Several unusable points in a row leave empty runs, which draw
      // nothing below.
      runs.emplace_back();
      continue;
    }
    auto& run = runs.back();
    if (!run.empty() && gapSeconds > 0 && point.unixSeconds - run.back().unixSeconds > gapSeconds) runs.emplace_back();
    // Asks for back() again instead of using `run`: the gap test may just have added a run, and
    // the growing vector may have moved its elements.
    runs.back().push_back(point);
  }
  std::string path;
  for (const auto& run : runs) {
    if (run.size() == 1) {
      fmt::format_to(std::back_inserter(out), R"(<circle class="dot" cx="{:.1f}" cy="{:.1f}" r="2.5" fill="{}"/>)",
                     f.x(run[0].unixSeconds), f.y(run[0].value), colour(index));
    }
    if (run.size() < 2) continue;
    for (size_t i = 0; i < run.size(); ++i) {
      // Each run starts with M, which lifts the pen, and goes on with L. All runs of a series
      // therefore fit into one path element with gaps in it.
      fmt::format_to(std::back_inserter(path), "{}{:.1f},{:.1f}", i == 0 ? (path.empty() ? "M" : " M") : " L",
                     f.x(run[i].unixSeconds), f.y(run[i].value));
    }
  }
  if (!path.empty()) {
    fmt::format_to(std::back_inserter(out),
                   R"(<path class="series" d="{}" fill="none" stroke="{}" stroke-width="1.5" stroke-linejoin="round"/>)",
                   path, colour(index));
  }
}

}  // namespace

axisScale valueScale(double low, double high, plotUnit unit) {
  low = clampValue(low);
  high = clampValue(high);
  if (low > high) std::swap(low, high);
  double middle = low / 2 + high / 2;
  // Flat is judged relative to the size of the values: 1024 apart at 9.2e18 counts as flat, since
  // steps that small would be lost in rounding. 5 to 5 becomes 4.5 to 5.5, and a range at zero,
  // where a share of the value would be nothing, becomes 0 to 1.
  if (high - low <= std::max(std::fabs(low), std::fabs(high)) * 1e-9) {
    if (middle == 0) {
      low = 0;
      high = 1;
    } else {
      low = middle - std::fabs(middle) * 0.1;
      high = middle + std::fabs(middle) * 0.1;
    }
  }
  double labelUnit = unitSize(unit, std::max(std::fabs(low), std::fabs(high)));
  // Aims at five steps, rounded in the label's unit. 0 to 512 MiB gives 102.4, so the step is 200
  // MiB.
  double step = niceStep((high - low) / 5 / labelUnit) * labelUnit;
  axisScale scale;
  // Both ends move outwards to whole steps: -3 to 7 has step 2 and becomes -4 to 8. Zero is a
  // multiple of the step, so an axis across it gets a tick there.
  scale.min = std::floor(low / step) * step;
  scale.max = std::ceil(high / step) * step;
  scale.ticks = ticksFrom(scale.min, step, scale.max);
  return scale;
}

axisScale timeScale(double start, double end) {
  static constexpr std::array<double, 18> kSteps = {1,   2,    5,    10,   15,    30,    60,    120,   300,
                                                    600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  constexpr double kMostTimeTicks = 6;
  if (start > end) std::swap(start, end);
  // Also keeps max above min for frame::x. A lone sample ends up in the middle.
  if (end - start < 1) {
    start -= 30;
    end += 30;
  }
  double span = end - start;
  // Used when even a day is too short a step: 400 days need 67-day steps.
  double step = std::ceil(span / kMostTimeTicks / 86400) * 86400;
  for (double candidate : kSteps) {
    // Takes the first, and so the smallest, step that fits at most six times: a span of 10 s gets
    // 2 s, and 3601 s just misses 600 and gets 900.
    if (span / candidate <= kMostTimeTicks) {
      step = candidate;
      break;
    }
  }
  axisScale scale{start, end, {}};
  // The ends stay where the data ends and only the ticks are rounded, to multiples of the step.
  // Unix time counts from a UTC midnight, so they fall on whole minutes, hours or days.
  scale.ticks = ticksFrom(std::ceil(start / step) * step, step, end);
  return scale;
}

std::string formatPlotValue(double value, plotUnit unit) {
  switch (unit) {
    case plotUnit::percent: return compactNumber(value) + " %";
    case plotUnit::bytes: return binaryBytes(value);
    case plotUnit::bytesPerSecond: return binaryBytes(value) + "/s";
    case plotUnit::plain: break;
  }
  return compactNumber(value);
}

std::string formatPlotTime(double unixSeconds, bool withSeconds) {
  constexpr double kFarthestSeconds = 1e12;  // some 30,000 years either way: gmtime_r still copes
  // Written as a negation so that NaN, which fails every comparison, also gives "?". The limit
  // keeps the cast to time_t below in range.
  if (!(std::fabs(unixSeconds) < kFarthestSeconds)) return "?";
  // Rounds down for times before 1970 too, where a plain cast would round towards zero.
  time_t whole = static_cast<time_t>(std::floor(unixSeconds));
  struct tm parts {};
  if (gmtime_r(&whole, &parts) == nullptr) return "?";
  if (withSeconds) return fmt::format("{:02}:{:02}:{:02}", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return fmt::format("{:02}:{:02}", parts.tm_hour, parts.tm_min);
}

std::string renderSvgPlot(const plotSpec& spec) {
  // The ranges start inside out, so the first usable point sets both ends, and a low above its
  // high means that none was seen.
  double timeLow = INFINITY, timeHigh = -INFINITY, valueLow = INFINITY, valueHigh = -INFINITY;
  for (const auto& series : spec.series) {
    for (const auto& point : series.points) {
      if (!usable(point)) continue;
      timeLow = std::min(timeLow, point.unixSeconds);
      timeHigh = std::max(timeHigh, point.unixSeconds);
      valueLow = std::min(valueLow, point.value);
      valueHigh = std::max(valueHigh, point.value);
    }
  }
  bool empty = timeLow > timeHigh;
  // The bounds only widen the range; values beyond them are still covered. They count without
  // points too, so an empty plot keeps its usual axis.
  for (auto bound : {spec.floor, spec.ceiling}) {
    if (!bound || !std::isfinite(*bound)) continue;
    valueLow = std::min(valueLow, *bound);
    valueHigh = std::max(valueHigh, *bound);
  }
  // Neither points nor bounds: valueScale turns 0 to 0 into 0 to 1.
  if (valueLow > valueHigh) valueLow = valueHigh = 0;

  frame f;
  f.value = valueScale(valueLow, valueHigh, spec.unit);
  // Without points the time scale keeps its defaults and has no ticks, so no times are printed.
  if (!empty) f.time = timeScale(timeLow, timeHigh);

  std::string out;
  std::string title = htmlEscape(spec.title);
  fmt::format_to(std::back_inserter(out),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" class="plot" viewBox="0 0 {} {}" role="img" )"
                 R"(aria-label="{}" font-family="sans-serif" fill="#24292f"><title>{}</title>)",
                 kWidth, kHeight, title, title);
  // SVG paints in document order, so the axes come first and the lines lie on top of the grid.
  appendAxes(out, f, spec.unit);
  appendLegend(out, spec.series);
  if (empty) {
    fmt::format_to(std::back_inserter(out),
                   R"(<text class="empty" x="{:.1f}" y="{:.1f}" text-anchor="middle" font-size="13">no samples yet</text>)",
                   (kLeft + kRight) / 2, (kTop + kBottom) / 2);
  } else {
    for (size_t i = 0; i < spec.series.size(); ++i) appendSeries(out, f, spec.series[i], i, spec.gapSeconds);
  }
  out.append("</svg>");
  return out;
}

}  // namespace devmanager
