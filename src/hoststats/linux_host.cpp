/*
 * Answers host queries by reading files below the configured /proc and /sys roots anew on each
 * call and handing their text to the internal parsers. The roots and two replaceable functions in
 * options_ are the only state, set up by the constructor, so the queries need no order among
 * themselves. Filesystem usage and the interface list come from those functions, and the list is
 * then completed from /sys. TCP sockets are counted through netlink for the real /proc, with the
 * text tables as fallback. A main file that cannot be read fails the query, while a missing sensor
 * or interface attribute is skipped or replaced by a default.
 */
#include "hoststats/linux_host.h"

#include <net/if_arp.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "hoststats/internal/files.h"
#include "hoststats/internal/procfs.h"

namespace hoststats {
namespace {

using internal::readFile;

// Reads a file and hands its text to a parser that returns a Result.
template <typename Parse>
auto readParsed(const std::string& path, Parse parse) -> decltype(parse(std::string_view())) {
  // A read error is passed on as it came, while a parser's error gets "parse <path>" in front,
  // since the parser does not know the file. The text lives only as long as this call, so a
  // parser's result must not point into it.
  auto text = readFile(path);
  if (!text) return base::fail(text.error());
  auto parsed = parse(*text);
  if (!parsed) return base::fail(base::Error::wrap("parse " + path, parsed.error()));
  return parsed;
}

bool isAllDigits(std::string_view text) {
  // The check for empty text is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

constexpr int kArpIp6Gre = 823;  // ARPHRD_IP6GRE: in the kernel's header, not glibc's

bool isTunnelType(int arpType) {
  switch (arpType) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kArpIp6Gre:
      return true;
    default:
      return false;
  }
}

// The kernel prints a link address as colon-separated hex bytes. An all-zero
// address means none (loopback, wireguard), and IP tunnels print their
// endpoint's IP address, which is no hardware address either.
std::string hardwareAddress(std::string_view text, int arpType) {
  text = trimLine(text);
  // Empty text ends here too, as it holds no character other than '0' and ':'.
  if (text.find_first_not_of("0:") == std::string_view::npos) return {};
  // n bytes print as 3n - 1 characters: "0a:00:00:01" has 11, and (11 + 1) / 3 = 4, an IPv4
  // endpoint. An Ethernet address has 17, which gives 6.
  size_t bytes = (text.size() + 1) / 3;
  if (isTunnelType(arpType) && (bytes == 4 || bytes == 16)) return {};
  return std::string(text);
}

int readIntFile(const std::string& path, int fallback) {
  auto text = readFile(path);
  if (!text) return fallback;
  auto value = internal::parseUint(trimLine(*text));
  // A larger value would not fit the int returned, so it counts as unreadable.
  if (!value || *value > static_cast<uint64_t>(INT32_MAX)) return fallback;
  return static_cast<int>(*value);
}

bool isTemperatureInput(std::string_view name) {
  return name.starts_with("temp") && name.ends_with("_input");
}

// Relative paths (below the /sys root) of hwmon temperature inputs. Older
// drivers keep them one level down, in the device directory, which is only
// listed when the chip's own has none: it can be large. Directories that
// cannot be listed hold no sensors we could read.
std::vector<std::string> hwmonTemperatureFiles(const std::string& sysRoot) {
  std::vector<std::string> chips;
  (void)internal::forEachDirectoryEntry(sysRoot + "/class/hwmon", [&](std::string_view name) {
    if (name.starts_with("hwmon")) chips.push_back("class/hwmon/" + std::string(name));
  });
  std::vector<std::string> files;
  auto collectInputs = [&](const std::string& dir) {
    (void)internal::forEachDirectoryEntry(sysRoot + "/" + dir, [&](std::string_view name) {
      if (isTemperatureInput(name)) files.push_back(dir + "/" + std::string(name));
    });
  };
  for (const std::string& chip : chips) {
    // An unchanged size after the first pass means that the chip's own directory held no inputs.
    size_t before = files.size();
    collectInputs(chip);
    if (files.size() == before) collectInputs(chip + "/device");
  }
  // Directory order is not defined, so sorting keeps the result stable. It compares text, which
  // puts hwmon10 before hwmon2.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> thermalZoneFiles(const std::string& sysRoot) {
  std::vector<std::string> files;
  (void)internal::forEachDirectoryEntry(sysRoot + "/class/thermal", [&](std::string_view name) {
    // The temp file is not checked here; temperatures() skips it if it cannot be read.
    if (name.starts_with("thermal_zone")) files.push_back("class/thermal/" + std::string(name) + "/temp");
  });
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

base::Result<FilesystemUsage> statvfsUsage(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return base::fail(base::Error::fromErrno(errno, "statvfs", path));
  uint64_t fragment = info.f_frsize;
  uint64_t blocks = info.f_blocks;
  // Without this limit, a filesystem reporting more free blocks than blocks would wrap the
  // unsigned subtraction below. With 1000 blocks of 4096 bytes and 250 free, total is 4096000 and
  // used is 750 * 4096 = 3072000.
  uint64_t freeBlocks = std::min<uint64_t>(info.f_bfree, blocks);
  return FilesystemUsage{blocks * fragment, (blocks - freeBlocks) * fragment};
}

LinuxHost::LinuxHost(LinuxHostOptions options) : options_(std::move(options)) {
  // Calling an empty std::function throws, so readers the caller cleared get their defaults back.
  if (!options_.filesystemUsage) options_.filesystemUsage = statvfsUsage;
  if (!options_.listInterfaces) options_.listInterfaces = listKernelInterfaces;
}

std::string LinuxHost::procPath(std::string_view relative) const {
  return options_.procRoot + "/" + std::string(relative);
}

std::string LinuxHost::sysPath(std::string_view relative) const {
  return options_.sysRoot + "/" + std::string(relative);
}

base::Result<CpuTimes> LinuxHost::cpuTimes() const {
  return readParsed(procPath("stat"), internal::parseCpuTimes);
}

base::Result<MemoryStats> LinuxHost::memory() const {
  return readParsed(procPath("meminfo"), internal::parseMeminfo);
}

base::Result<FilesystemUsage> LinuxHost::filesystemUsage(const std::string& path) const {
  return options_.filesystemUsage(path);
}

base::Result<std::vector<DiskCounters>> LinuxHost::diskCounters() const {
  auto text = readFile(procPath("diskstats"));
  if (!text) return base::fail(text.error());
  return internal::parseDiskstats(*text);
}

base::Result<std::vector<Mount>> LinuxHost::physicalMounts() const {
  auto filesystems = readFile(procPath("filesystems"));
  if (!filesystems) return base::fail(filesystems.error());
  auto mounts = readFile(procPath("self/mounts"));
  // Only an absent self/mounts leads to the older path; any other error is returned, so that it is
  // not hidden by a different mount table.
  if (!mounts && base::isNotFound(mounts.error())) mounts = readFile(procPath("mounts"));
  if (!mounts) return base::fail(mounts.error());
  return internal::parseMounts(*mounts, internal::parseDeviceFilesystemTypes(*filesystems));
}

base::Result<std::vector<InterfaceCounters>> LinuxHost::interfaceCounters() const {
  auto text = readFile(procPath("net/dev"));
  if (!text) return base::fail(text.error());
  return internal::parseNetDev(*text);
}

base::Result<std::vector<Interface>> LinuxHost::interfaces() const {
  auto listed = options_.listInterfaces();
  if (!listed) return base::fail(listed.error());
  for (Interface& iface : *listed) {
    std::string dir = sysPath("class/net/" + iface.name);
    // An interface can vanish between the listing and these reads. It then stays in the result
    // with MTU 0 and no hardware address.
    iface.mtu = readIntFile(dir + "/mtu", 0);
    auto address = readFile(dir + "/address");
    // An unreadable type becomes -1, which matches no tunnel type, so the address is kept unless
    // it is all zeros.
    iface.hardwareAddr = address ? hardwareAddress(*address, readIntFile(dir + "/type", -1)) : std::string();
  }
  return listed;
}

base::Result<LoadAverage> LinuxHost::loadAverage() const {
  return readParsed(procPath("loadavg"), internal::parseLoadavg);
}

base::Result<uint64_t> LinuxHost::uptimeSeconds() const {
  return readParsed(procPath("uptime"), internal::parseUptime);
}

base::Result<int64_t> LinuxHost::processCount() const {
  int64_t count = 0;
  auto listed = internal::forEachDirectoryEntry(options_.procRoot, [&](std::string_view name) {
    // Processes are the entries named by their number; "self" or "sys" do not count.
    if (isAllDigits(name)) ++count;
  });
  if (!listed) return base::fail(listed.error());
  return count;
}

base::Result<TcpSocketCounts> LinuxHost::tcpSockets() const {
  // The tables stay as the answer where sock_diag is refused (a kernel
  // without it, a sandbox that forbids netlink): same sockets, higher cost.
  if (options_.procRoot == kHostProcRoot) {
    if (auto counted = sockDiagTcpSockets()) return counted;
  }
  return tcpSocketsFromTables();
}

base::Result<TcpSocketCounts> LinuxHost::tcpSocketsFromTables() const {
  TcpSocketCounts counts;
  std::optional<base::Error> missing;
  int tablesRead = 0;
  for (std::string_view table : {"net/tcp", "net/tcp6"}) {
    // Reset for each table, since both begin with a header line that must not be counted.
    bool header = true;
    auto read = internal::forEachLineOfFile(procPath(table), [&](std::string_view line) {
      if (header) {
        header = false;
        return;
      }
      internal::countTcpLine(line, counts);
    });
    if (read) {
      ++tablesRead;
      continue;
    }
    // A kernel without IPv6 has no tcp6 table; other failures are failures.
    if (!base::isNotFound(read.error())) return base::fail(read.error());
    missing = read.error();
  }
  // With no table read, both rounds ended at the assignment above, so missing holds an error. If
  // just one table is absent, the other one's counts are the answer.
  if (tablesRead == 0) return base::fail(*missing);
  return counts;
}

base::Result<std::vector<TemperatureReading>> LinuxHost::temperatures() const {
  std::vector<std::string> files = hwmonTemperatureFiles(options_.sysRoot);
  std::vector<std::string> zones = thermalZoneFiles(options_.sysRoot);
  // Both lists are sorted on their own and joined without sorting again, which keeps hwmon sensors
  // ahead of thermal zones.
  files.insert(files.end(), std::make_move_iterator(zones.begin()), std::make_move_iterator(zones.end()));

  std::vector<TemperatureReading> readings;
  readings.reserve(files.size());
  for (std::string& file : files) {
    // Sensors that are switched off answer reads with an error; they are skipped.
    auto text = readFile(sysPath(file));
    if (!text) continue;
    auto celsius = internal::parseMillidegrees(*text);
    if (!celsius) continue;
    // The path relative to the /sys root becomes the sensor's name. It may be moved only now,
    // after sysPath has used it.
    readings.push_back(TemperatureReading{std::move(file), *celsius});
  }
  return readings;
}

}  // namespace hoststats
