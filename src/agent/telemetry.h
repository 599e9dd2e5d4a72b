// The host snapshot every heartbeat carries: load, usage and traffic rates,
// computed against the counters of the previous cycle. Every reading is best
// effort; one that fails leaves its fields zero and never fails the cycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/timeutil.h"
#include "hoststats/hoststats.h"

namespace base::json {
class Writer;
}

namespace agent {

struct ServerFilesystem {
  std::string device;
  std::string mountpoint;
  std::string fs_type;
  int64_t used_bytes = 0;
  int64_t total_bytes = 0;
  bool read_only = false;
};

struct ServerNetworkInterface {
  std::string name;
  int64_t mtu = 0;
  std::string hardware_addr;           // omitted when empty
  std::vector<std::string> addresses;  // omitted when empty
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
};

struct ServerTelemetry {
  double cpu_percent = 0;
  int64_t memory_used_bytes = 0;
  int64_t memory_total_bytes = 0;
  int64_t swap_used_bytes = 0;
  int64_t swap_total_bytes = 0;
  int64_t disk_used_bytes = 0;
  int64_t disk_total_bytes = 0;
  int64_t disk_read_bytes = 0;
  int64_t disk_write_bytes = 0;
  double disk_read_bytes_per_second = 0;
  double disk_write_bytes_per_second = 0;
  int64_t network_rx_bytes = 0;
  int64_t network_tx_bytes = 0;
  double network_rx_bytes_per_second = 0;
  double network_tx_bytes_per_second = 0;
  double load_1 = 0;
  int64_t uptime_seconds = 0;
  int64_t process_count = 0;
  int64_t tcp_connection_count = 0;
  int64_t tcp_listen_count = 0;
  int64_t docker_container_total = 0;
  int64_t docker_container_running = 0;
  std::optional<double> temperature_c;              // absent when no sensor qualifies
  std::vector<ServerFilesystem> filesystems;        // omitted when empty
  std::vector<ServerNetworkInterface> network_interfaces;  // omitted when empty
  base::Time collected_at;
};

// Carried by the run loop from one cycle to the next; starts all zero. The
// sums are kept unclamped so that rates stay exact near the 64-bit limit.
struct telemetryCounterState {
  base::Time CollectedAt;
  uint64_t DiskRead = 0;
  uint64_t DiskWrite = 0;
  uint64_t NetworkReceive = 0;
  uint64_t NetworkSend = 0;
};

inline constexpr auto kTelemetryCpuSample = std::chrono::milliseconds(200);

// Read from the cycle's container listing; zero without one.
struct DockerContainerCounts {
  int64_t total = 0;
  int64_t running = 0;
};

struct TelemetryOptions {
  DockerContainerCounts docker;
  base::Duration cpuSample = kTelemetryCpuSample;
  std::function<base::Time()> now = base::Time::nowUTC;
};

// The heartbeat's collection: samples the processor for 200 ms.
ServerTelemetry collectTelemetry(telemetryCounterState& state, const hoststats::Host& host,
                                 const DockerContainerCounts& docker, const base::ContextPtr& ctx);
ServerTelemetry collectTelemetry(telemetryCounterState& state, const hoststats::Host& host,
                                 const TelemetryOptions& options, const base::ContextPtr& ctx);

// Physical filesystems, each mount point once, sorted by mount point.
std::vector<ServerFilesystem> collectFilesystems(const hoststats::Host& host);

struct NetworkInterfaceReport {
  // Summed over the interfaces that are not loopback; unclamped.
  uint64_t receivedBytes = 0;
  uint64_t sentBytes = 0;
  std::vector<ServerNetworkInterface> interfaces;  // sorted by name
};
NetworkInterfaceReport collectNetworkInterfaces(const hoststats::Host& host);

void writeServerTelemetry(base::json::Writer& writer, const ServerTelemetry& telemetry);

}  // namespace agent
