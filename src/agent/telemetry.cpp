/*
 * Takes one snapshot of the host and writes it as JSON. collectTelemetry reads each source in
 * turn, gathers raw counter sums in a fresh telemetryCounterState, derives rates from the
 * difference to the caller's previous state, and then replaces that state for the next cycle.
 * Totals are clamped to the signed range only when they enter the snapshot; the carried sums stay
 * unsigned. The caller must pass the same state object each cycle, or there is nothing to compute
 * rates from.
 */
#include "agent/telemetry.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/json_writer.h"
#include "base/strings.h"

namespace agent {
namespace {

// Sensors outside this range are broken or unplugged, not hot.
constexpr double kLowestPlausibleCelsius = -100;
// Both limits are themselves accepted: hottestTemperature drops only readings strictly beyond
// them.
constexpr double kHighestPlausibleCelsius = 250;

// Saturates instead of wrapping: 2^63 becomes 2^63 - 1, where a plain cast would turn it into a
// negative number.
int64_t clampToInt64(uint64_t value) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return value > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
}

bool hasFlag(const hoststats::Interface& iface, std::string_view flag) {
  return std::find(iface.flags.begin(), iface.flags.end(), flag) != iface.flags.end();
}

// Compares whole options, so "ro" does not match an option that merely contains it, such as
// "errors=remount-ro".
bool hasOption(const hoststats::Mount& mount, std::string_view option) {
  return std::find(mount.options.begin(), mount.options.end(), option) != mount.options.end();
}

// A counter that went down (reset, device removed) has no meaningful rate.
double ratePerSecond(uint64_t current, uint64_t previous, double elapsedSeconds) {
  // The subtraction below is unsigned: going from 100 to 40 would wrap to a value near 2^64 and
  // report an enormous rate.
  if (current < previous) return 0;
  // Subtracting before the conversion keeps small differences between huge counters exact. From
  // 5000 to 15000 over 10 seconds gives 1000. The caller guarantees that the elapsed time is above
  // zero.
  return static_cast<double>(current - previous) / elapsedSeconds;
}

void setRates(ServerTelemetry& telemetry, const telemetryCounterState& previous,
              const telemetryCounterState& current) {
  // On the first cycle there is no earlier sample, and the rates keep their zero defaults.
  // Otherwise the whole count so far would pass for the traffic of one interval.
  if (previous.CollectedAt.isZero()) return;
  double elapsed = std::chrono::duration<double>(current.CollectedAt.sub(previous.CollectedAt)).count();
  // Stops a division by zero when two samples share a timestamp, and negative rates when the clock
  // was set back between cycles.
  if (!(elapsed > 0)) return;
  telemetry.disk_read_bytes_per_second = ratePerSecond(current.DiskRead, previous.DiskRead, elapsed);
  telemetry.disk_write_bytes_per_second = ratePerSecond(current.DiskWrite, previous.DiskWrite, elapsed);
  telemetry.network_rx_bytes_per_second =
      ratePerSecond(current.NetworkReceive, previous.NetworkReceive, elapsed);
  telemetry.network_tx_bytes_per_second = ratePerSecond(current.NetworkSend, previous.NetworkSend, elapsed);
}

// Readings of -128, 41 and 300 give 41. With no plausible reading the result is empty, and the
// JSON then has no temperature key.
std::optional<double> hottestTemperature(const std::vector<hoststats::TemperatureReading>& readings) {
  std::optional<double> hottest;
  for (const hoststats::TemperatureReading& reading : readings) {
    if (reading.celsius < kLowestPlausibleCelsius || reading.celsius > kHighestPlausibleCelsius) continue;
    // Starts from the first accepted reading and not from 0, so that -20 and -5 correctly give -5.
    if (!hottest || reading.celsius > *hottest) hottest = reading.celsius;
  }
  return hottest;
}

// Memory and root disk are read independently, so one failing leaves only its own fields at zero.
void setMemoryAndRootDisk(ServerTelemetry& telemetry, const hoststats::Host& host) {
  if (auto memory = host.memory()) {
    telemetry.memory_used_bytes = clampToInt64(memory->used);
    telemetry.memory_total_bytes = clampToInt64(memory->total);
    telemetry.swap_used_bytes = clampToInt64(memory->swapUsed);
    telemetry.swap_total_bytes = clampToInt64(memory->swapTotal);
  }
  if (auto root = host.filesystemUsage("/")) {
    telemetry.disk_used_bytes = clampToInt64(root->used);
    telemetry.disk_total_bytes = clampToInt64(root->total);
  }
}

void setLoadUptimeAndSockets(ServerTelemetry& telemetry, const hoststats::Host& host) {
  // These conditions ask whether a reading exists, not whether it is non-zero.
  if (auto load = host.loadAverage()) telemetry.load_1 = load->load1;
  if (auto uptime = host.uptimeSeconds()) telemetry.uptime_seconds = clampToInt64(*uptime);
  if (auto processes = host.processCount()) telemetry.process_count = *processes;
  if (auto sockets = host.tcpSockets()) {
    telemetry.tcp_connection_count = sockets->total;
    telemetry.tcp_listen_count = sockets->listening;
  }
}

void writeFilesystem(base::json::Writer& writer, const ServerFilesystem& filesystem) {
  writer.beginObject();
  writer.field("device", filesystem.device);
  writer.field("mountpoint", filesystem.mountpoint);
  writer.field("fs_type", filesystem.fs_type);
  writer.field("used_bytes", filesystem.used_bytes);
  writer.field("total_bytes", filesystem.total_bytes);
  writer.field("read_only", filesystem.read_only);
  writer.endObject();
}

void writeNetworkInterface(base::json::Writer& writer, const ServerNetworkInterface& iface) {
  writer.beginObject();
  writer.field("name", iface.name);
  writer.field("mtu", iface.mtu);
  if (!iface.hardware_addr.empty()) writer.field("hardware_addr", iface.hardware_addr);
  if (!iface.addresses.empty()) writer.field("addresses", iface.addresses);
  writer.field("rx_bytes", iface.rx_bytes);
  writer.field("tx_bytes", iface.tx_bytes);
  writer.endObject();
}

}  // namespace

ServerTelemetry collectTelemetry(telemetryCounterState& state, const hoststats::Host& host,
                                 const DockerContainerCounts& docker, const base::ContextPtr& ctx) {
  // Only the container counts are set; the sample length and the clock come from the defaults in
  // TelemetryOptions.
  TelemetryOptions options;
  options.docker = docker;
  return collectTelemetry(state, host, options, ctx);
}

ServerTelemetry collectTelemetry(telemetryCounterState& state, const hoststats::Host& host,
                                 const TelemetryOptions& options, const base::ContextPtr& ctx) {
  ServerTelemetry telemetry;
  // Kept apart from the caller's state, which must still hold the previous cycle's values when the
  // rates are computed at the end.
  telemetryCounterState current;
  // The time is taken before the processor sample and the counter reads. As each cycle does this
  // at the same point, the distance between two stamps stands for the distance between the counter
  // readings.
  current.CollectedAt = options.now().utc();
  telemetry.collected_at = current.CollectedAt;

  if (auto cpu = host.cpuPercent(options.cpuSample, ctx)) telemetry.cpu_percent = *cpu;
  setMemoryAndRootDisk(telemetry, host);

  if (auto disks = host.diskCounters()) {
    // Sums over all reported devices, so the totals and rates describe the host and not a single
    // disk.
    for (const hoststats::DiskCounters& disk : *disks) {
      current.DiskRead += disk.readBytes;
      current.DiskWrite += disk.writeBytes;
    }
  }
  telemetry.disk_read_bytes = clampToInt64(current.DiskRead);
  telemetry.disk_write_bytes = clampToInt64(current.DiskWrite);

  telemetry.filesystems = collectFilesystems(host);

  NetworkInterfaceReport network = collectNetworkInterfaces(host);
  // The raw sums go into the carried state and the clamped ones into the snapshot, so clamping
  // never distorts the next difference.
  current.NetworkReceive = network.receivedBytes;
  current.NetworkSend = network.sentBytes;
  telemetry.network_rx_bytes = clampToInt64(network.receivedBytes);
  telemetry.network_tx_bytes = clampToInt64(network.sentBytes);
  telemetry.network_interfaces = std::move(network.interfaces);

  setLoadUptimeAndSockets(telemetry, host);

  telemetry.docker_container_total = options.docker.total;
  telemetry.docker_container_running = options.docker.running;

  if (auto readings = host.temperatures()) telemetry.temperature_c = hottestTemperature(*readings);

  // The order matters: if the state were replaced first, both samples would carry the same time
  // and setRates would return without setting a rate.
  setRates(telemetry, state, current);
  state = current;
  return telemetry;
}

std::vector<ServerFilesystem> collectFilesystems(const hoststats::Host& host) {
  std::vector<ServerFilesystem> filesystems;
  auto mounts = host.physicalMounts();
  if (!mounts) return filesystems;
  // The views point into the strings of the mount list, which stays unchanged until the function
  // returns. Views into the result vector would not do, since its elements move as it grows.
  std::unordered_set<std::string_view> reported;
  for (const hoststats::Mount& mount : *mounts) {
    if (mount.mountPoint.empty() || reported.contains(mount.mountPoint)) continue;
    // An unreadable entry leaves its mount point free for a later duplicate.
    auto usage = host.filesystemUsage(mount.mountPoint);
    if (!usage) continue;
    reported.insert(mount.mountPoint);
    // For a mount point listed twice, the first entry whose usage can be read wins, and its
    // device, type and options are the ones reported.
    filesystems.push_back(ServerFilesystem{mount.device, mount.mountPoint, mount.fsType, clampToInt64(usage->used),
                                           clampToInt64(usage->total), hasOption(mount, "ro")});
  }
  // Mount points are unique by now, so the order is fully determined and does not depend on the
  // order of the mount list.
  std::sort(filesystems.begin(), filesystems.end(),
            [](const ServerFilesystem& a, const ServerFilesystem& b) { return a.mountpoint < b.mountpoint; });
  return filesystems;
}

NetworkInterfaceReport collectNetworkInterfaces(const hoststats::Host& host) {
  NetworkInterfaceReport report;
  auto interfaces = host.interfaces();
  if (!interfaces) return report;
  // Optional: without counters the interfaces are still listed, with zero traffic.
  auto counters = host.interfaceCounters();
  // Keys and values refer to entries owned by the counter list, so that list must stay alive and
  // unchanged while the map is in use. When a name occurs twice, emplace keeps the first entry.
  std::unordered_map<std::string_view, const hoststats::InterfaceCounters*> countersByName;
  if (counters) {
    for (const hoststats::InterfaceCounters& entry : *counters) countersByName.emplace(entry.name, &entry);
  }

  report.interfaces.reserve(interfaces->size());
  for (hoststats::Interface& iface : *interfaces) {
    uint64_t received = 0;
    uint64_t sent = 0;
    if (auto found = countersByName.find(iface.name); found != countersByName.end()) {
      received = found->second->rxBytes;
      sent = found->second->txBytes;
    }
    // Loopback traffic never leaves the host, so it stays out of the sums but keeps its own entry.
    // With 500 bytes received on lo and 1000 on eth0, the sum is 1000 and both are listed.
    if (!hasFlag(iface, "loopback")) {
      report.receivedBytes += received;
      report.sentBytes += sent;
    }
    // The strings are moved out of the interface, so the counter lookup by name and the flag check
    // have to come before this. The values follow the member order of ServerNetworkInterface.
    report.interfaces.push_back(ServerNetworkInterface{std::move(iface.name), iface.mtu,
                                                       std::move(iface.hardwareAddr), std::move(iface.addresses),
                                                       clampToInt64(received), clampToInt64(sent)});
  }
  std::sort(report.interfaces.begin(), report.interfaces.end(),
            [](const ServerNetworkInterface& a, const ServerNetworkInterface& b) { return a.name < b.name; });
  return report;
}

// Plain numbers are written even when zero, so a reading that failed appears as 0. Only the
// temperature and the two lists can be absent.
void writeServerTelemetry(base::json::Writer& writer, const ServerTelemetry& telemetry) {
  writer.beginObject();
  writer.field("cpu_percent", telemetry.cpu_percent);
  writer.field("memory_used_bytes", telemetry.memory_used_bytes);
  writer.field("memory_total_bytes", telemetry.memory_total_bytes);
  writer.field("swap_used_bytes", telemetry.swap_used_bytes);
  writer.field("swap_total_bytes", telemetry.swap_total_bytes);
  writer.field("disk_used_bytes", telemetry.disk_used_bytes);
  writer.field("disk_total_bytes", telemetry.disk_total_bytes);
  writer.field("disk_read_bytes", telemetry.disk_read_bytes);
  writer.field("disk_write_bytes", telemetry.disk_write_bytes);
  writer.field("disk_read_bytes_per_second", telemetry.disk_read_bytes_per_second);
  writer.field("disk_write_bytes_per_second", telemetry.disk_write_bytes_per_second);
  writer.field("network_rx_bytes", telemetry.network_rx_bytes);
  writer.field("network_tx_bytes", telemetry.network_tx_bytes);
  writer.field("network_rx_bytes_per_second", telemetry.network_rx_bytes_per_second);
  writer.field("network_tx_bytes_per_second", telemetry.network_tx_bytes_per_second);
  writer.field("load_1", telemetry.load_1);
  writer.field("uptime_seconds", telemetry.uptime_seconds);
  writer.field("process_count", telemetry.process_count);
  writer.field("tcp_connection_count", telemetry.tcp_connection_count);
  writer.field("tcp_listen_count", telemetry.tcp_listen_count);
  writer.field("docker_container_total", telemetry.docker_container_total);
  writer.field("docker_container_running", telemetry.docker_container_running);
  // Tests for presence, so a real reading of 0 degrees is still written.
  if (telemetry.temperature_c) writer.field("temperature_c", *telemetry.temperature_c);
  // An empty list leaves out the key altogether instead of writing an empty array.
  if (!telemetry.filesystems.empty()) {
    writer.key("filesystems");
    writer.beginArray();
    for (const ServerFilesystem& filesystem : telemetry.filesystems) writeFilesystem(writer, filesystem);
    writer.endArray();
  }
  if (!telemetry.network_interfaces.empty()) {
    writer.key("network_interfaces");
    writer.beginArray();
    for (const ServerNetworkInterface& iface : telemetry.network_interfaces) writeNetworkInterface(writer, iface);
    writer.endArray();
  }
  writer.field("collected_at", telemetry.collected_at);
  writer.endObject();
}

}  // namespace agent
