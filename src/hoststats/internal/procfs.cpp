/*
 * Parses the text of Linux /proc and sensor files into the structs of hoststats.h; opening the
 * files is left to the caller. The table parsers go line by line and split each line with Fields,
 * a cursor that hands out blank-separated words as views into the caller's text. Table rows that
 * do not fit are skipped, whereas a missing aggregate cpu line, MemTotal, load average or uptime
 * is an error.
 */
#include "hoststats/internal/procfs.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace hoststats::internal {
namespace {

// The line feed counts as a blank because parseLoadavg() and parseUptime() split the whole text,
// where one may follow a field.
constexpr std::string_view kBlanks = " \t\n";
constexpr uint64_t kSectorBytes = 512;  // diskstats counts 512-byte sectors whatever the device

std::string_view trimBlanks(std::string_view text) {
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(start, end - start + 1);
}

std::optional<double> parseDouble(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A product beyond 64 bits becomes UINT64_MAX rather than wrapping to a small, believable number.
uint64_t saturatingMultiply(uint64_t value, uint64_t factor) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(value, factor, &product)) return UINT64_MAX;
  return product;
}

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// "\ooo" with a value that fits a byte.
bool isOctalEscape(std::string_view text, size_t i) {
  // The length test comes first so the three digits can be indexed. The first digit stops at 3
  // because \377 is 255, the largest byte.
  return text[i] == '\\' && text.size() - i >= 4 && text[i + 1] >= '0' && text[i + 1] <= '3' &&
         isOctalDigit(text[i + 2]) && isOctalDigit(text[i + 3]);
}

uint64_t saturatingSubtract(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Leaves rest_ at the blank after the returned word. On " cpu 12" the calls give "cpu", "12" and
// then nullopt, and further calls keep giving nullopt.
std::optional<std::string_view> Fields::next() {
  size_t start = rest_.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    rest_ = {};
    return std::nullopt;
  }
  size_t end = rest_.find_first_of(kBlanks, start);
  if (end == std::string_view::npos) end = rest_.size();
  std::string_view field = rest_.substr(start, end - start);
  rest_.remove_prefix(end);
  return field;
}

bool Fields::skip(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!next()) return false;
  }
  return true;
}

// Accepts digits alone: "-1", "+1", "12kB", empty text and values above UINT64_MAX give nullopt.
std::optional<uint64_t> parseUint(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

base::Result<CpuTimes> parseCpuTimes(std::string_view stat) {
  std::optional<CpuTimes> found;
  forEachLine(stat, [&](std::string_view line) {
    if (found) return;
    Fields fields(line);
    // The whole first word must match, which leaves out the per-processor lines such as "cpu0".
    if (fields.next() != std::string_view("cpu")) return;
    // Columns the kernel does not print stay 0, and those after the tenth are ignored.
    uint64_t values[10] = {};
    size_t count = 0;
    while (count < std::size(values)) {
      auto field = fields.next();
      if (!field) break;
      auto value = parseUint(*field);
      if (!value) return;
      values[count++] = *value;
    }
    if (count < 4) return;  // user, nice, system, idle exist on every kernel
    found = CpuTimes{values[0], values[1], values[2], values[3], values[4],
                     values[5], values[6], values[7], values[8], values[9]};
  });
  if (!found) return base::failf("no aggregate cpu line");
  return *found;
}

base::Result<MemoryStats> parseMeminfo(std::string_view meminfo) {
  std::optional<uint64_t> total, available, free, buffers, cached, swapTotal, swapFree;
  forEachLine(meminfo, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    Fields fields(line.substr(colon + 1));
    auto number = fields.next();
    if (!number) return;
    auto value = parseUint(*number);
    if (!value) return;
    // The unit stands for 1024 bytes, so "MemTotal: 16 kB" gives 16384. A number without that unit
    // is taken as it is.
    uint64_t bytes = fields.next() == std::string_view("kB") ? saturatingMultiply(*value, 1024) : *value;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") free = bytes;
    else if (key == "Buffers") buffers = bytes;
    else if (key == "Cached") cached = bytes;
    else if (key == "SwapTotal") swapTotal = bytes;
    else if (key == "SwapFree") swapFree = bytes;
  });
  if (!total) return base::failf("no MemTotal line");
  MemoryStats stats;
  stats.total = *total;
  // Kernels before 3.14 have no MemAvailable; free plus page cache is the
  // classic estimate.
  uint64_t unused = available ? *available : free.value_or(0) + buffers.value_or(0) + cached.value_or(0);
  // With 8000 total and 3000 unused, 5000 is used. If unused exceeds the total, the result is 0
  // instead of a wrapped, huge number.
  stats.used = saturatingSubtract(*total, unused);
  stats.swapTotal = swapTotal.value_or(0);
  // A host without swap lines gets 0 for both values; a SwapTotal without SwapFree counts all swap
  // as used.
  stats.swapUsed = saturatingSubtract(stats.swapTotal, swapFree.value_or(0));
  return stats;
}

std::vector<DiskCounters> parseDiskstats(std::string_view diskstats) {
  std::vector<DiskCounters> devices;
  // The skips must match the column order below. "8 0 sda 10 2 200 5 4 1 80" gives sda with 200 *
  // 512 = 102400 bytes read and 80 * 512 = 40960 written.
  forEachLine(diskstats, [&](std::string_view line) {
    // major minor name reads merged sectors-read ms writes merged sectors-written ...
    Fields fields(line);
    if (!fields.skip(2)) return;
    auto name = fields.next();
    if (!name || !fields.skip(2)) return;
    auto sectorsRead = fields.next();
    if (!sectorsRead || !fields.skip(3)) return;
    auto sectorsWritten = fields.next();
    if (!sectorsWritten) return;
    auto read = parseUint(*sectorsRead);
    auto written = parseUint(*sectorsWritten);
    if (!read || !written) return;
    devices.push_back(DiskCounters{std::string(*name), saturatingMultiply(*read, kSectorBytes),
                                   saturatingMultiply(*written, kSectorBytes)});
  });
  return devices;
}

std::vector<InterfaceCounters> parseNetDev(std::string_view netDev) {
  std::vector<InterfaceCounters> interfaces;
  forEachLine(netDev, [&](std::string_view line) {
    // The two header lines have no colon.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // Names may be padded with blanks on the left. Splitting at the colon rather than at blanks
    // also handles a counter that follows it directly, as in "eth0:123".
    std::string_view name = trimBlanks(line.substr(0, colon));
    if (name.empty()) return;
    // rx: bytes packets errs drop fifo frame compressed multicast; tx: bytes ...
    Fields fields(line.substr(colon + 1));
    auto rx = fields.next();
    // Passes the seven receive columns after the bytes, so the next field is the transmitted
    // bytes.
    if (!rx || !fields.skip(7)) return;
    auto tx = fields.next();
    if (!tx) return;
    auto rxBytes = parseUint(*rx);
    auto txBytes = parseUint(*tx);
    if (!rxBytes || !txBytes) return;
    interfaces.push_back(InterfaceCounters{std::string(name), *rxBytes, *txBytes});
  });
  return interfaces;
}

base::Result<LoadAverage> parseLoadavg(std::string_view loadavg) {
  Fields fields(loadavg);
  double values[3] = {};
  for (double& value : values) {
    auto field = fields.next();
    auto parsed = field ? parseDouble(*field) : std::nullopt;
    // from_chars also reads "inf" and "nan", so a successful parse alone does not prove a usable
    // number. Text after the third value is ignored.
    if (!parsed || !std::isfinite(*parsed)) return base::failf("unexpected load average text");
    value = *parsed;
  }
  return LoadAverage{values[0], values[1], values[2]};
}

base::Result<uint64_t> parseUptime(std::string_view uptime) {
  Fields fields(uptime);
  auto first = fields.next();
  if (!first) return base::failf("empty uptime");
  // Drops the fraction, so "12345.67" gives 12345. Without a point, find() returns npos and
  // substr() keeps the whole field.
  std::string_view whole = first->substr(0, first->find('.'));
  auto seconds = parseUint(whole);
  if (!seconds) return base::failf("unexpected uptime text");
  return *seconds;
}

std::vector<std::string> parseDeviceFilesystemTypes(std::string_view filesystems) {
  std::vector<std::string> types;
  forEachLine(filesystems, [&](std::string_view line) {
    Fields fields(line);
    auto first = fields.next();
    // Types that need no device start with "nodev"; on the other lines the type itself is the
    // first word.
    if (!first || *first == "nodev") return;
    types.emplace_back(*first);
  });
  return types;
}

std::string decodeMountField(std::string_view field) {
  std::string decoded;
  decoded.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (isOctalEscape(field, i)) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. Together with the loop's own step, the jump
      // below passes all four characters.
      decoded.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                          (field[i + 3] - '0')));
      i += 3;
    } else {
      decoded.push_back(field[i]);
    }
  }
  return decoded;
}

std::vector<Mount> parseMounts(std::string_view mounts, const std::vector<std::string>& deviceTypes) {
  std::vector<Mount> entries;
  forEachLine(mounts, [&](std::string_view line) {
    // device mountpoint type options dump pass
    Fields fields(line);
    auto device = fields.next();
    auto mountPoint = fields.next();
    auto fsType = fields.next();
    auto options = fields.next();
    // One check is enough for all four, because next() keeps returning nullopt once the line is
    // used up.
    if (!device || !mountPoint || !fsType || !options) return;
    // "none" names no device, whatever type the mount claims.
    if (*device == "none") return;
    if (std::find(deviceTypes.begin(), deviceTypes.end(), *fsType) == deviceTypes.end()) return;
    Mount mount{decodeMountField(*device), decodeMountField(*mountPoint), decodeMountField(*fsType), {}};
    std::string_view rest = *options;
    // Splits before decoding, so a comma written as "\054" stays inside its option. Empty pieces
    // are dropped: "rw,,noatime" gives two options.
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view option = rest.substr(0, comma);
      if (!option.empty()) mount.options.push_back(decodeMountField(option));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    entries.push_back(std::move(mount));
  });
  return entries;
}

// Counts a line as soon as it has a fourth field, whatever that field says, so the table's header
// line must not be passed in.
void countTcpLine(std::string_view line, TcpSocketCounts& counts) {
  // sl local_address rem_address st ...
  Fields fields(line);
  if (!fields.skip(3)) return;
  auto state = fields.next();
  if (!state) return;
  ++counts.total;
  // 0A is the kernel's hexadecimal code for a listening socket.
  if (*state == "0A" || *state == "0a") ++counts.listening;
}

std::optional<double> parseMillidegrees(std::string_view text) {
  // Only the first line is read; text without a line feed is used whole.
  std::string_view value = trimBlanks(text.substr(0, text.find('\n')));
  // Signed, since sensors can report below zero: "-1500" gives -1.5, "45000" gives 45.
  int64_t millidegrees = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), millidegrees);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
  return static_cast<double>(millidegrees) / 1000.0;
}

}  // namespace hoststats::internal
