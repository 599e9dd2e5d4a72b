// The telemetry plots of a server page, made from its sample ring.
#pragma once

#include <vector>

#include "dev-manager/server_history.h"
#include "dev-manager/svg_plot.h"

namespace devmanager {

// Processor use, memory, disk use, network receive and send rates, load.
std::vector<plotSpec> telemetryPlots(const std::vector<telemetrySample>& samples);

// Samples further apart than this mean the agent was silent: three times
// the usual spacing (the median), so a late heartbeat or two does not
// break the line.
double telemetryGapSeconds(const std::vector<telemetrySample>& samples);

}  // namespace devmanager
