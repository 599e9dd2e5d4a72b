// Host statistics from the Linux kernel's /proc and /sys files. Both roots
// and the two readings that need system calls (filesystem usage, interface
// list) are injectable, so tests run against a fixture tree.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hoststats/hoststats.h"

namespace hoststats {

using FilesystemUsageReader = std::function<base::Result<FilesystemUsage>(const std::string& path)>;
// Name, flags and addresses of each interface; LinuxHost adds MTU and
// hardware address from <sys>/class/net.
using InterfaceLister = std::function<base::Result<std::vector<Interface>>()>;

// statvfs(2): total = blocks * fragment size, used = (blocks - free) * fragment size.
base::Result<FilesystemUsage> statvfsUsage(const std::string& path);
// getifaddrs(3), in the kernel's interface order.
base::Result<std::vector<Interface>> listKernelInterfaces();
// TCP sockets of both families in every state the text tables show, in the
// calling thread's network namespace, from netlink sock_diag.
base::Result<TcpSocketCounts> sockDiagTcpSockets();

inline constexpr std::string_view kHostProcRoot = "/proc";

struct LinuxHostOptions {
  // The host's own root counts TCP sockets through sock_diag; any other
  // root reads its net/tcp and net/tcp6 tables.
  std::string procRoot = std::string(kHostProcRoot);
  std::string sysRoot = "/sys";
  FilesystemUsageReader filesystemUsage = statvfsUsage;
  InterfaceLister listInterfaces = listKernelInterfaces;
};

class LinuxHost : public Host {
 public:
  LinuxHost() : LinuxHost(LinuxHostOptions{}) {}
  explicit LinuxHost(LinuxHostOptions options);

  base::Result<CpuTimes> cpuTimes() const override;
  base::Result<MemoryStats> memory() const override;
  base::Result<FilesystemUsage> filesystemUsage(const std::string& path) const override;
  base::Result<std::vector<DiskCounters>> diskCounters() const override;
  base::Result<std::vector<Mount>> physicalMounts() const override;
  base::Result<std::vector<InterfaceCounters>> interfaceCounters() const override;
  base::Result<std::vector<Interface>> interfaces() const override;
  base::Result<LoadAverage> loadAverage() const override;
  base::Result<uint64_t> uptimeSeconds() const override;
  base::Result<int64_t> processCount() const override;
  base::Result<TcpSocketCounts> tcpSockets() const override;
  base::Result<std::vector<TemperatureReading>> temperatures() const override;

 private:
  std::string procPath(std::string_view relative) const;
  std::string sysPath(std::string_view relative) const;
  base::Result<TcpSocketCounts> tcpSocketsFromTables() const;

  LinuxHostOptions options_;
};

}  // namespace hoststats
