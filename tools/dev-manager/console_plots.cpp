/*
 * Converts telemetry samples into plot descriptions for the SVG renderer. Each plot picks one or
 * two readings out of every sample, placed at the time the sample was received, and all of them
 * share one gap length worked out from the sample spacing. Axes start at zero; the upper end is
 * fixed for processor use, taken from the reported totals for memory and disk, and left open for
 * the rest.
 */
#include "dev-manager/console_plots.h"

#include <algorithm>
#include <functional>

namespace devmanager {
namespace {

double secondsOf(const base::Time& time) { return static_cast<double>(time.unixSeconds) + time.nanos / 1e9; }

plotSeries seriesOf(const std::vector<telemetrySample>& samples, std::string name,
                    const std::function<double(const telemetryReading&)>& pick) {
  plotSeries series{std::move(name), {}};
  series.points.reserve(samples.size());
  // One point per sample in the same order, so the series of a plot share their time values.
  for (const auto& sample : samples) series.points.push_back({secondsOf(sample.receivedAt), pick(sample.reading)});
  return series;
}

// The largest total seen: memory and disk plots reach up to it.
std::optional<double> largestTotal(const std::vector<telemetrySample>& samples,
                                   const std::function<int64_t(const telemetryReading&)>& total) {
  int64_t largest = 0;
  for (const auto& sample : samples) largest = std::max(largest, total(sample.reading));
  // With no samples or no positive total there is no upper bound to set, so the choice is left
  // open.
  if (largest <= 0) return std::nullopt;
  return static_cast<double>(largest);
}

}  // namespace

double telemetryGapSeconds(const std::vector<telemetrySample>& samples) {
  std::vector<double> spacings;
  for (size_t i = 1; i < samples.size(); ++i) {
    spacings.push_back(secondsOf(samples[i].receivedAt) - secondsOf(samples[i - 1].receivedAt));
  }
  // Fewer than two samples give no spacing, and the median below would have no element to read.
  if (spacings.empty()) return 0;
  auto middle = spacings.begin() + static_cast<std::ptrdiff_t>(spacings.size() / 2);
  // Only the middle element has to be in its sorted place, so a full sort is not needed. With an
  // even count this is the upper of the two middle values.
  std::nth_element(spacings.begin(), middle, spacings.end());
  // Spacings of 10, 10, 11 and 60 seconds have 11 as the middle, so the gap is 33 and only the 60
  // second pause exceeds it. The 0.5 floor keeps the result at 1.5 seconds or more when samples
  // arrive in quick succession.
  return std::max(*middle, 0.5) * 3;
}

std::vector<plotSpec> telemetryPlots(const std::vector<telemetrySample>& samples) {
  double gap = telemetryGapSeconds(samples);
  std::vector<plotSpec> plots;
  plots.push_back({"Processor use", plotUnit::percent,
                   {seriesOf(samples, "", [](const telemetryReading& r) { return r.cpuPercent; })}, 0.0, 100.0, gap});
  plots.push_back({"Memory used", plotUnit::bytes,
                   {seriesOf(samples, "", [](const telemetryReading& r) { return double(r.memoryUsedBytes); })}, 0.0,
                   largestTotal(samples, [](const telemetryReading& r) { return r.memoryTotalBytes; }), gap});
  plots.push_back({"Disk used (/)", plotUnit::bytes,
                   {seriesOf(samples, "", [](const telemetryReading& r) { return double(r.diskUsedBytes); })}, 0.0,
                   largestTotal(samples, [](const telemetryReading& r) { return r.diskTotalBytes; }), gap});
  // Two series in one plot, so they are named to tell them apart in the caption.
  plots.push_back({"Network", plotUnit::bytesPerSecond,
                   {seriesOf(samples, "receive", [](const telemetryReading& r) { return r.networkReceiveRate; }),
                    seriesOf(samples, "send", [](const telemetryReading& r) { return r.networkSendRate; })},
                   0.0, std::nullopt, gap});
  plots.push_back({"Load (1 min)", plotUnit::plain,
                   {seriesOf(samples, "", [](const telemetryReading& r) { return r.load1; })}, 0.0, std::nullopt, gap});
  return plots;
}

}  // namespace devmanager
