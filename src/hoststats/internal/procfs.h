// Parsers for the text of /proc files. They take what the kernel wrote and
// never fail on odd lines: a line they cannot read is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hoststats/hoststats.h"

namespace hoststats::internal {

// Walks the fields of a line (separated by blanks, tabs or line feeds)
// without allocating.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}
  // The next field, or nullopt at the end of the line.
  std::optional<std::string_view> next();
  // Skips `count` fields; false when the line ran out first.
  bool skip(size_t count);

 private:
  std::string_view rest_;
};

// Calls onLine for each line of text, without line feeds.
template <typename OnLine>
void forEachLine(std::string_view text, OnLine&& onLine) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    onLine(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

std::optional<uint64_t> parseUint(std::string_view text);

// <proc>/stat: the aggregate "cpu" line.
base::Result<CpuTimes> parseCpuTimes(std::string_view stat);
// <proc>/meminfo.
base::Result<MemoryStats> parseMeminfo(std::string_view meminfo);
// <proc>/diskstats.
std::vector<DiskCounters> parseDiskstats(std::string_view diskstats);
// <proc>/net/dev.
std::vector<InterfaceCounters> parseNetDev(std::string_view netDev);
// <proc>/loadavg.
base::Result<LoadAverage> parseLoadavg(std::string_view loadavg);
// <proc>/uptime: whole seconds.
base::Result<uint64_t> parseUptime(std::string_view uptime);

// <proc>/filesystems: the types not marked "nodev".
std::vector<std::string> parseDeviceFilesystemTypes(std::string_view filesystems);
// <proc>/self/mounts, keeping entries whose type is one of deviceTypes.
std::vector<Mount> parseMounts(std::string_view mounts, const std::vector<std::string>& deviceTypes);
// Undoes the kernel's octal escapes ("\040" for a blank) in a mounts field.
std::string decodeMountField(std::string_view field);

// One line of <proc>/net/tcp or tcp6 (after the header) added to counts.
void countTcpLine(std::string_view line, TcpSocketCounts& counts);

// A sensor file: millidegrees Celsius.
std::optional<double> parseMillidegrees(std::string_view text);

}  // namespace hoststats::internal
