// Host statistics: the readings of processor, memory, disks, filesystems,
// interfaces, load, processes, sockets and sensors that telemetry and facts
// report. Host is the seam; LinuxHost (linux_host.h) reads /proc and /sys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace hoststats {

// Aggregate processor time of all processors, in clock ticks.
struct CpuTimes {
  uint64_t user = 0;
  uint64_t nice = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  uint64_t iowait = 0;
  uint64_t irq = 0;
  uint64_t softirq = 0;
  uint64_t steal = 0;
  // Already counted inside user and nice.
  uint64_t guest = 0;
  uint64_t guestNice = 0;
};

// Bytes.
struct MemoryStats {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t swapTotal = 0;
  uint64_t swapUsed = 0;
};

// Bytes.
struct FilesystemUsage {
  uint64_t total = 0;
  uint64_t used = 0;
};

// Cumulative bytes since boot.
struct DiskCounters {
  std::string name;
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
};

struct Mount {
  std::string device;
  std::string mountPoint;
  std::string fsType;
  std::vector<std::string> options;
};

// Cumulative bytes since the interface appeared.
struct InterfaceCounters {
  std::string name;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
};

struct Interface {
  std::string name;
  int mtu = 0;
  // "aa:bb:cc:dd:ee:ff"; empty when the interface has none (loopback, tunnels).
  std::string hardwareAddr;
  // Subset of "up", "broadcast", "loopback", "pointtopoint", "multicast",
  // "running", in that order.
  std::vector<std::string> flags;
  // Prefix form: "10.0.0.5/24", "fe80::1/64".
  std::vector<std::string> addresses;
};

struct LoadAverage {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};

struct TcpSocketCounts {
  int64_t total = 0;
  int64_t listening = 0;
};

struct TemperatureReading {
  std::string sensor;  // path below the /sys root, e.g. "class/hwmon/hwmon0/temp1_input"
  double celsius = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  virtual base::Result<CpuTimes> cpuTimes() const = 0;
  virtual base::Result<MemoryStats> memory() const = 0;
  virtual base::Result<FilesystemUsage> filesystemUsage(const std::string& path) const = 0;
  // Every block device the kernel lists, partitions included.
  virtual base::Result<std::vector<DiskCounters>> diskCounters() const = 0;
  // Filesystems backed by a device; virtual ones (proc, tmpfs, overlay...) are left out.
  virtual base::Result<std::vector<Mount>> physicalMounts() const = 0;
  virtual base::Result<std::vector<InterfaceCounters>> interfaceCounters() const = 0;
  virtual base::Result<std::vector<Interface>> interfaces() const = 0;
  virtual base::Result<LoadAverage> loadAverage() const = 0;
  virtual base::Result<uint64_t> uptimeSeconds() const = 0;
  virtual base::Result<int64_t> processCount() const = 0;
  virtual base::Result<TcpSocketCounts> tcpSockets() const = 0;
  // Stable order; a host without sensors gives an empty list.
  virtual base::Result<std::vector<TemperatureReading>> temperatures() const = 0;

  // Busy share in percent (0..100) between two processor readings taken
  // `sample` apart. A zero sample compares two back-to-back readings.
  base::Result<double> cpuPercent(base::Duration sample, const base::ContextPtr& ctx) const;
};

// Busy share in percent of the time that passed between two readings.
double busyPercent(const CpuTimes& before, const CpuTimes& after);

}  // namespace hoststats
