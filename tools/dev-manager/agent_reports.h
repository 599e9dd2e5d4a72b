// What agents report, decoded once where it arrives (heartbeat, allocation
// sync, network sync) into the records the console shows. Unknown keys are
// ignored; a value of the wrong type fails the whole report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace devmanager {

struct serverFacts {
  std::string agentVersion;
  std::string runtime;
  std::vector<std::string> addresses;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> capabilities;
  int64_t cpuCores = 0;
  int64_t memoryBytes = 0;
  int64_t diskBytes = 0;
};

struct telemetryReading {
  double cpuPercent = 0;
  int64_t memoryUsedBytes = 0;
  int64_t memoryTotalBytes = 0;
  int64_t swapUsedBytes = 0;
  int64_t swapTotalBytes = 0;
  int64_t diskUsedBytes = 0;
  int64_t diskTotalBytes = 0;
  double networkReceiveRate = 0;  // bytes per second
  double networkSendRate = 0;
  double load1 = 0;
  int64_t uptimeSeconds = 0;
  int64_t processCount = 0;
  int64_t tcpConnectionCount = 0;
  int64_t containersTotal = 0;
  int64_t containersRunning = 0;
  std::optional<double> temperatureCelsius;
  base::Time collectedAt;
};

struct heartbeatReport {
  serverFacts facts;
  std::optional<telemetryReading> telemetry;  // absent when the body has none
};

struct allocationObservation {
  std::string allocationId;
  int64_t placementEpoch = 0;
  std::string observedState;
  std::string runtimeId;
  std::string lastError;
};

struct peerPathObservation {
  std::string publicKey;
  std::string mode;  // "direct", "relay" or "unreachable"
  std::string endpoint;
  int64_t handshakeAgeSeconds = 0;
};

struct relayFailover {
  std::string domainId;
  std::string fromRelay;
  std::string toRelay;
  std::string reason;
  base::Time at;
};

struct networkObservation {
  std::string domainId;
  int64_t appliedGeneration = 0;
  std::string status;
  std::string lastError;
  std::vector<peerPathObservation> peerPaths;
  std::vector<relayFailover> relayFailovers;
};

base::Result<heartbeatReport> decodeHeartbeatReport(std::string_view body);
base::Result<std::vector<allocationObservation>> decodeAllocationObservations(std::string_view body);
base::Result<std::vector<networkObservation>> decodeNetworkObservations(std::string_view body);

}  // namespace devmanager
