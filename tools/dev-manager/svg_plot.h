// Line plots as SVG text, drawn by the dev Manager itself so the console
// needs no script library and nothing from outside the machine: a value
// axis with units, a time axis in UTC, one line per series.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace devmanager {

enum class plotUnit { percent, bytes, bytesPerSecond, plain };

struct plotPoint {
  double unixSeconds = 0;
  double value = 0;  // not finite: no reading at this time; the line breaks here
};

struct plotSeries {
  std::string name;  // the legend's text
  std::vector<plotPoint> points;
};

struct plotSpec {
  std::string title;
  plotUnit unit = plotUnit::plain;
  std::vector<plotSeries> series;
  // Values the value axis always covers (0 and 100 for percent, 0 and the
  // total for memory), so a flat line near zero does not fill the plot.
  std::optional<double> floor;
  std::optional<double> ceiling;
  // Points further apart than this are not joined: the agent was silent in
  // between. 0 joins every pair.
  double gapSeconds = 0;
};

struct axisScale {
  double min = 0;
  double max = 1;
  std::vector<double> ticks;  // ascending, within [min, max]
};

// A value axis over [low, high], widened to whole steps of 1, 2 or 5 times a
// power of ten (of KiB, MiB, ... for byte units); an empty or flat range is
// widened around its value.
axisScale valueScale(double low, double high, plotUnit unit = plotUnit::plain);
// A time axis over [start, end] in Unix seconds, ticks at whole seconds,
// minutes, hours or days; a single instant gets a minute around it.
axisScale timeScale(double start, double end);
// "12.5 %", "1.5 GiB", "300 KiB/s", "0.75".
std::string formatPlotValue(double value, plotUnit unit);
// "13:04:05" (UTC); "13:04" when the ticks are whole minutes apart or more.
std::string formatPlotTime(double unixSeconds, bool withSeconds);

std::string renderSvgPlot(const plotSpec& spec);

}  // namespace devmanager
