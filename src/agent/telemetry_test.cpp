/*
 * Drives collectTelemetry and collectFilesystems against a made-up host: a test writes /proc and
 * /sys files under a temporary directory, sets the answers for filesystem usage and interfaces,
 * then collects. The collect helper builds a new host on each call, so the telemetryCounterState
 * passed in is what links one cycle to the next. Rates are therefore tested by changing the
 * counters and collecting again with the same state at a later or earlier time. Two tests stand
 * apart: one compares the exact JSON of writeServerTelemetry, and one reads the real machine and
 * checks bounds only.
 */
#include "agent/telemetry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "hoststats/linux_host.h"
#include "support/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// The text must be a valid timestamp, because the result is unwrapped without a check.
base::Time at(std::string_view rfc3339) { return base::parseRFC3339(rfc3339).value(); }

// A host made of a /proc and /sys tree in a temporary directory, with the
// interface list and filesystem usage supplied by the test.
class TelemetryFixture : public ::testing::Test {
 protected:
  // Creates the parent directories first, so a test can name a nested path directly. Writing the
  // same path again is how a test moves a counter between two collections.
  void write(const std::string& relative, std::string_view content) {
    std::string path = dir_.path() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::writeFile(path, content);
  }

  // The two callbacks capture the fixture and read its maps when called, so a host must not
  // outlive the test, and changes made after this call are still seen.
  hoststats::LinuxHost host() {
    hoststats::LinuxHostOptions options;
    options.procRoot = dir_.path() + "/proc";
    options.sysRoot = dir_.path() + "/sys";
    options.filesystemUsage = [this](const std::string& path) -> base::Result<hoststats::FilesystemUsage> {
      // erase returns how many entries it removed, so a listed path fails on its first query only;
      // the next query for it goes on to usage_.
      if (failOnce_.erase(path) > 0) return base::failf("statvfs {}: input/output error", path);
      auto found = usage_.find(path);
      if (found == usage_.end()) return base::failf("statvfs {}: no such file or directory", path);
      return found->second;
    };
    // An unset list is an error, which differs from an empty list: the first is a host that
    // refuses to answer, the second a host with no interfaces.
    options.listInterfaces = [this]() -> base::Result<std::vector<hoststats::Interface>> {
      if (!interfaces_) return base::failf("list network interfaces: operation not permitted");
      return *interfaces_;
    };
    return hoststats::LinuxHost(options);
  }

  // Runs one cycle at the given time and updates state in place. The time is captured by value, so
  // however often the collector asks for it during the cycle, it gets the same answer and elapsed
  // seconds are exact.
  ServerTelemetry collect(telemetryCounterState& state, std::string_view when) {
    TelemetryOptions options;
    options.cpuSample = base::Duration::zero();
    base::Time now = at(when);
    options.now = [now] { return now; };
    return collectTelemetry(state, host(), options, base::Context::background());
  }

  // The sixth column is sectors read and the tenth sectors written. The partition sda1 stays at
  // 1000 and 2000, so it adds to the totals but cancels out of the difference between two cycles.
  void writeDiskstats(uint64_t sdaSectorsRead, uint64_t sdaSectorsWritten) {
    write("proc/diskstats", fmt::format("   8       0 sda 10 0 {} 5 20 0 {} 9 0 14 14 0 0 0 0\n"
                                        "   8       1 sda1 9 0 1000 5 19 0 2000 9 0 14 14 0 0 0 0\n",
                                        sdaSectorsRead, sdaSectorsWritten));
  }

  // In each row the first number is bytes received and the ninth bytes sent; lo uses one value for
  // both. wlan0 is fixed at 5000 and 700, and docker0 has no row at all, which tests an interface
  // without counters.
  void writeNetDev(uint64_t ethRx, uint64_t ethTx, uint64_t loBytes) {
    write("proc/net/dev", fmt::format("Inter-|   Receive |  Transmit\n"
                                      " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
                                      "    lo: {0} 1 0 0 0 0 0 0 {0} 1 0 0 0 0 0 0\n"
                                      "  eth0: {1} 1 0 0 0 0 0 0 {2} 1 0 0 0 0 0 0\n"
                                      " wlan0: 5000 1 0 0 0 0 0 0 700 1 0 0 0 0 0 0\n",
                                      loBytes, ethRx, ethTx));
  }

  // The names are deliberately out of order, so that sorted output can be told from output in
  // listing order.
  void setInterfaces() {
    interfaces_ = std::vector<hoststats::Interface>{
        {"wlan0", 1500, "aa:bb:cc:dd:ee:01", {"up", "broadcast", "multicast"}, {"192.168.1.4/24"}},
        {"lo", 65536, "", {"up", "loopback", "running"}, {"127.0.0.1/8", "::1/128"}},
        {"eth0", 9000, "aa:bb:cc:dd:ee:02", {"up", "broadcast", "multicast", "running"}, {"10.0.0.5/24"}},
        {"docker0", 1500, "02:42:00:00:00:01", {"up", "broadcast", "multicast"}, {}},
    };
  }

  testsupport::TempDir dir_;
  // Keyed by mount point; the values are total bytes, then used bytes. ServerFilesystem, filled
  // further down, takes used before total.
  std::map<std::string, hoststats::FilesystemUsage> usage_;
  std::set<std::string> failOnce_;
  std::optional<std::vector<hoststats::Interface>> interfaces_;
};

// The state starts empty, so the first cycle has no earlier reading to subtract and must give zero
// rates, while its totals are already full. The second cycle runs two seconds later on the same
// state.
TEST_F(TelemetryFixture, FirstCycleHasNoRatesSecondMeasuresSinceTheFirst) {
  write("proc/stat", "cpu 10 0 10 80 0 0 0 0 0 0\n");
  // Used memory is the total less what is available: 4096 - 1024 = 3072 kB. Used swap is the total
  // less what is free: 2048 - 1536 = 512 kB.
  write("proc/meminfo", "MemTotal: 4096 kB\nMemAvailable: 1024 kB\nSwapTotal: 2048 kB\nSwapFree: 1536 kB\n");
  write("proc/loadavg", "0.75 0.50 0.25 1/100 42\n");
  write("proc/uptime", "86400.42 1.00\n");
  // Processes are counted by numeric directory names. /proc also holds net and plain files here,
  // yet the count must be 3.
  for (const char* pid : {"1", "2", "300"}) std::filesystem::create_directories(dir_.path() + "/proc/" + pid);
  // State 0A is a listening socket and 01 an established one. Both count as connections, and only
  // the first as a listener.
  write("proc/net/tcp", "  sl  local_address rem_address   st\n"
                        "   0: 00000000:0016 00000000:0000 0A 0\n"
                        "   1: 0100007F:0016 0100007F:D431 01 0\n");
  usage_["/"] = {1000, 250};
  writeDiskstats(1000, 2000);
  writeNetDev(10000, 20000, 1000000);
  setInterfaces();

  telemetryCounterState state;
  ServerTelemetry first = collect(state, "2024-05-01T12:00:00Z");
  EXPECT_EQ(first.memory_total_bytes, 4096 * 1024);
  EXPECT_EQ(first.memory_used_bytes, 3072 * 1024);
  EXPECT_EQ(first.swap_used_bytes, 512 * 1024);
  EXPECT_EQ(first.disk_total_bytes, 1000);
  EXPECT_EQ(first.disk_used_bytes, 250);
  EXPECT_DOUBLE_EQ(first.load_1, 0.75);
  EXPECT_EQ(first.uptime_seconds, 86400);
  EXPECT_EQ(first.process_count, 3);
  EXPECT_EQ(first.tcp_connection_count, 2);
  EXPECT_EQ(first.tcp_listen_count, 1);
  // The whole disk and its partition are both added, at 512 bytes a sector, so these expectations
  // change if partitions are ever left out.
  EXPECT_EQ(first.disk_read_bytes, (1000 + 1000) * 512);
  EXPECT_EQ(first.disk_write_bytes, (2000 + 2000) * 512);
  // Loopback traffic is listed but never summed.
  EXPECT_EQ(first.network_rx_bytes, 10000 + 5000);
  EXPECT_EQ(first.network_tx_bytes, 20000 + 700);
  EXPECT_EQ(first.disk_read_bytes_per_second, 0);
  EXPECT_EQ(first.disk_write_bytes_per_second, 0);
  EXPECT_EQ(first.network_rx_bytes_per_second, 0);
  EXPECT_EQ(first.network_tx_bytes_per_second, 0);
  // The state keeps the time and the raw totals of this cycle; they are the baseline for the next
  // one.
  EXPECT_TRUE(state.CollectedAt.equal(at("2024-05-01T12:00:00Z")));
  EXPECT_EQ(state.DiskRead, 2000u * 512);
  EXPECT_EQ(state.NetworkReceive, 15000u);

  // Only the reads of sda move, by 2048 sectors: 2048 * 512 / 2 s = 524288 bytes per second, and
  // the write rate stays 0.
  writeDiskstats(1000 + 2048, 2000);
  // eth0 gains 4000 and 1000 bytes, giving 2000 and 500 per second. Loopback jumps by 8000000,
  // which would swamp both rates if it were summed.
  writeNetDev(10000 + 4000, 20000 + 1000, 9000000);
  ServerTelemetry second = collect(state, "2024-05-01T12:00:02Z");
  EXPECT_DOUBLE_EQ(second.disk_read_bytes_per_second, 2048.0 * 512 / 2);
  EXPECT_DOUBLE_EQ(second.disk_write_bytes_per_second, 0);
  EXPECT_DOUBLE_EQ(second.network_rx_bytes_per_second, 2000);
  EXPECT_DOUBLE_EQ(second.network_tx_bytes_per_second, 500);

  std::vector<std::string> names;
  for (const ServerNetworkInterface& iface : second.network_interfaces) names.push_back(iface.name);
  EXPECT_EQ(names, (std::vector<std::string>{"docker0", "eth0", "lo", "wlan0"}));
  const ServerNetworkInterface& docker0 = second.network_interfaces[0];
  EXPECT_EQ(docker0.rx_bytes, 0) << "an interface without counters gets zeros";
  const ServerNetworkInterface& lo = second.network_interfaces[2];
  EXPECT_EQ(lo.rx_bytes, 9000000);
  EXPECT_EQ(lo.mtu, 0) << "the fixture's /sys has no lo directory";
  EXPECT_EQ(lo.addresses, (std::vector<std::string>{"127.0.0.1/8", "::1/128"}));
}

// A rate must not go negative, either when a total falls or when time does. Each direction is
// judged alone: the disk rates drop to zero while the received rate is still measured, 500 bytes
// over 10 s = 50.
TEST_F(TelemetryFixture, RatesAreZeroWhenCountersOrTheClockGoBack) {
  writeDiskstats(5000, 5000);
  writeNetDev(1000, 1000, 0);
  setInterfaces();
  telemetryCounterState state;
  // The result is not needed; this call only fills the state with a baseline.
  collect(state, "2024-05-01T12:00:00Z");

  // A disk was removed: its counter went down while the network grew.
  write("proc/diskstats", "   8       0 sda 10 0 10 5 20 0 5100 9 0 14 14\n");
  writeNetDev(1500, 1000, 0);
  ServerTelemetry later = collect(state, "2024-05-01T12:00:10Z");
  EXPECT_EQ(later.disk_read_bytes_per_second, 0);
  EXPECT_EQ(later.disk_write_bytes_per_second, 0);
  EXPECT_DOUBLE_EQ(later.network_rx_bytes_per_second, 50);
  EXPECT_EQ(later.network_tx_bytes_per_second, 0);

  // The counters grow here, so the zero rates can only come from the clock, which now stands 70
  // seconds before the previous cycle.
  writeNetDev(9999, 9999, 0);
  ServerTelemetry clockWentBack = collect(state, "2024-05-01T11:59:00Z");
  EXPECT_EQ(clockWentBack.network_rx_bytes_per_second, 0);
  EXPECT_EQ(clockWentBack.network_tx_bytes_per_second, 0);
}

TEST_F(TelemetryFixture, CountersAboveInt64AreClampedButKeptExactInTheState) {
  // 2^54 sectors of 512 bytes is 2^63 bytes: one past the signed maximum.
  write("proc/diskstats", "8 0 sda 1 0 18014398509481984 0 0 0 0 0 0 0 0\n");
  telemetryCounterState state;
  ServerTelemetry telemetry = collect(state, "2024-05-01T12:00:00Z");
  // The reported field is signed and stops at its maximum instead of wrapping to a negative
  // number. The state is unsigned and keeps the true value, so a later difference is not
  // distorted.
  EXPECT_EQ(telemetry.disk_read_bytes, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(state.DiskRead, uint64_t{1} << 63);
}

// Readings are in thousandths of a degree. Values from -100 to 250 degrees count, both ends
// included; others are ignored rather than clamped, and with none left the temperature has no
// value.
TEST_F(TelemetryFixture, HottestPlausibleSensorIsReported) {
  struct Case {
    std::vector<std::string> millidegrees;
    std::optional<double> expected;
  };
  // In the first case 300 degrees is dropped as implausible, so 55 wins over 40.5. The last two
  // cases sit exactly on the limits.
  const std::vector<Case> cases = {
      {{"40500", "300000", "55000"}, 55},
      {{}, std::nullopt},
      {{"-150000", "251000"}, std::nullopt},
      {{"-100000"}, -100},
      {{"250000", "12000"}, 250},
  };
  for (const Case& c : cases) {
    // Sensors of the previous case would otherwise stay behind: the 55 degrees of the first case
    // would show up in the second, which expects no value.
    std::filesystem::remove_all(dir_.path() + "/sys");
    for (size_t i = 0; i < c.millidegrees.size(); ++i) {
      // Alternate between hwmon and thermal zones: both count.
      if (i % 2 == 0) {
        write(fmt::format("sys/class/hwmon/hwmon{}/temp1_input", i), c.millidegrees[i] + "\n");
      } else {
        write(fmt::format("sys/class/thermal/thermal_zone{}/temp", i), c.millidegrees[i] + "\n");
      }
    }
    telemetryCounterState state;
    ServerTelemetry telemetry = collect(state, "2024-05-01T12:00:00Z");
    EXPECT_EQ(telemetry.temperature_c, c.expected) << fmt::format("{}", fmt::join(c.millidegrees, ","));
  }
}

// Entries are unique by mount point, not by device: /dev/sda1 appears at both / and /backup and
// both are kept.
TEST_F(TelemetryFixture, FilesystemsAreDeviceBackedUniqueAndSorted) {
  // Types marked nodev have no block device behind them, so the proc and tmpfs mounts below are
  // left out.
  write("proc/filesystems", "nodev\tproc\nnodev\ttmpfs\n\text4\n\txfs\n");
  write("proc/self/mounts",
        "/dev/sda1 / ext4 rw,relatime,errors=remount-ro 0 0\n"
        "proc /proc proc rw 0 0\n"
        "/dev/sdb1 /data xfs ro,noatime 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n"
        "/dev/sda1 /data ext4 rw 0 0\n"  // bind mount over the same point
        "/dev/sdc1 /flaky ext4 rw 0 0\n"
        "/dev/sdd1 /flaky ext4 rw 0 0\n"
        "/dev/sde1 /gone ext4 rw 0 0\n"
        "/dev/sda1 /backup ext4 rw 0 0\n");
  // /gone gets no entry, so its usage query fails and it is dropped without affecting the others.
  usage_["/"] = {1000, 400};
  usage_["/data"] = {5000, 100};
  usage_["/backup"] = {1000, 400};
  usage_["/flaky"] = {10, 1};
  failOnce_.insert("/flaky");  // the first /flaky entry cannot be read, the second can
  std::vector<ServerFilesystem> filesystems = collectFilesystems(host());

  // Fatal on a mismatch, because the lines below index up to the fourth entry.
  ASSERT_EQ(filesystems.size(), 4u);
  EXPECT_EQ(filesystems[0].mountpoint, "/");
  // Options are compared as whole comma-separated words; a plain search for "ro" would match
  // inside remount-ro.
  EXPECT_FALSE(filesystems[0].read_only) << "errors=remount-ro is not ro";
  EXPECT_EQ(filesystems[1].mountpoint, "/backup");
  EXPECT_EQ(filesystems[2].mountpoint, "/data");
  EXPECT_EQ(filesystems[2].device, "/dev/sdb1") << "the first entry of a mount point wins";
  EXPECT_EQ(filesystems[2].fs_type, "xfs");
  EXPECT_TRUE(filesystems[2].read_only);
  EXPECT_EQ(filesystems[2].total_bytes, 5000);
  EXPECT_EQ(filesystems[2].used_bytes, 100);
  EXPECT_EQ(filesystems[3].mountpoint, "/flaky");
  // An entry whose usage cannot be read does not claim its mount point, so the second device
  // listed for /flaky takes it.
  EXPECT_EQ(filesystems[3].device, "/dev/sdd1");
}

// No file is written, no usage is set and the interface list is unset, so these sources all fail
// at once. Collection must still return a full record and move the state forward.
TEST_F(TelemetryFixture, NothingReadableGivesZerosAndStillAdvancesTheState) {
  telemetryCounterState state;
  state.CollectedAt = at("2024-05-01T11:59:00Z");
  // An earlier total above zero makes the failed reading look like a counter that fell, which must
  // give rate 0.
  state.DiskRead = 777;
  ServerTelemetry telemetry = collect(state, "2024-05-01T12:00:00Z");

  EXPECT_EQ(telemetry.cpu_percent, 0);
  EXPECT_EQ(telemetry.memory_total_bytes, 0);
  EXPECT_EQ(telemetry.disk_total_bytes, 0);
  EXPECT_EQ(telemetry.disk_read_bytes, 0);
  EXPECT_EQ(telemetry.disk_read_bytes_per_second, 0);
  EXPECT_EQ(telemetry.network_rx_bytes, 0);
  EXPECT_EQ(telemetry.load_1, 0);
  EXPECT_EQ(telemetry.uptime_seconds, 0);
  EXPECT_EQ(telemetry.process_count, 0);
  EXPECT_EQ(telemetry.tcp_connection_count, 0);
  EXPECT_EQ(telemetry.docker_container_total, 0);
  EXPECT_FALSE(telemetry.temperature_c.has_value());
  EXPECT_TRUE(telemetry.filesystems.empty());
  EXPECT_TRUE(telemetry.network_interfaces.empty());
  EXPECT_TRUE(telemetry.collected_at.equal(at("2024-05-01T12:00:00Z")));
  EXPECT_TRUE(state.CollectedAt.equal(at("2024-05-01T12:00:00Z")));
  EXPECT_EQ(state.DiskRead, 0u);

  // The failed reading recorded zero, so the next rate covers the whole counter.
  writeDiskstats(1000, 0);
  // The baseline is now 0, so sda and sda1 together count in full: 2000 sectors * 512 / 10 s =
  // 102400 bytes per second.
  ServerTelemetry next = collect(state, "2024-05-01T12:00:10Z");
  EXPECT_DOUBLE_EQ(next.disk_read_bytes_per_second, 2000.0 * 512 / 10);
}

TEST_F(TelemetryFixture, CollectedAtIsInUTC) {
  telemetryCounterState state;
  // 14:00 at two hours ahead of UTC is 12:00 UTC; the offset is converted, not just dropped.
  ServerTelemetry telemetry = collect(state, "2024-05-01T14:00:00+02:00");
  EXPECT_EQ(telemetry.collected_at.offsetSeconds, 0);
  EXPECT_EQ(base::formatRFC3339Nano(telemetry.collected_at), "2024-05-01T12:00:00Z");
}

// The expected text is compared exactly, so key order and number format are part of the contract.
// Numbers are written even when zero, while an unset temperature, empty lists and an empty
// hardware address leave their keys out.
TEST(WriteServerTelemetry, WritesKeysInOrderAndOmitsEmptyOnes) {
  ServerTelemetry full;
  full.cpu_percent = 12.5;
  full.memory_used_bytes = 1024;
  full.memory_total_bytes = 4096;
  full.disk_used_bytes = 100;
  full.disk_total_bytes = 1000;
  full.disk_read_bytes = 512;
  full.disk_write_bytes = 1024;
  full.disk_read_bytes_per_second = 256.5;
  full.network_rx_bytes = 10;
  // The largest signed value shows that integers are printed exactly; passing through a double
  // would round it.
  full.network_tx_bytes = std::numeric_limits<int64_t>::max();
  full.network_rx_bytes_per_second = 1.25;
  full.network_tx_bytes_per_second = 0.5;
  full.load_1 = 0.75;
  full.uptime_seconds = 3600;
  full.process_count = 42;
  full.tcp_connection_count = 7;
  full.tcp_listen_count = 3;
  full.docker_container_total = 2;
  full.docker_container_running = 1;
  full.temperature_c = 55;
  full.filesystems = {{"/dev/sda1", "/", "ext4", 100, 1000, false}, {"/dev/sdb1", "/mnt/<x>", "xfs", 1, 2, true}};
  full.network_interfaces = {{"eth0", 1500, "52:54:00:12:34:56", {"10.0.0.5/24", "fe80::1/64"}, 10, 20},
                             {"lo", 65536, "", {}, 0, 0}};
  // Trailing zeros of the fraction are dropped, so .500 is written as .5.
  full.collected_at = at("2024-05-01T12:00:00.500Z");

  std::string out;
  base::json::Writer writer(out);
  writeServerTelemetry(writer, full);
  EXPECT_EQ(out,
            R"({"cpu_percent":12.5,"memory_used_bytes":1024,"memory_total_bytes":4096,)"
            R"("swap_used_bytes":0,"swap_total_bytes":0,"disk_used_bytes":100,"disk_total_bytes":1000,)"
            R"("disk_read_bytes":512,"disk_write_bytes":1024,"disk_read_bytes_per_second":256.5,)"
            R"("disk_write_bytes_per_second":0,"network_rx_bytes":10,"network_tx_bytes":9223372036854775807,)"
            R"("network_rx_bytes_per_second":1.25,"network_tx_bytes_per_second":0.5,"load_1":0.75,)"
            R"("uptime_seconds":3600,"process_count":42,"tcp_connection_count":7,"tcp_listen_count":3,)"
            R"("docker_container_total":2,"docker_container_running":1,"temperature_c":55,)"
            R"("filesystems":[{"device":"/dev/sda1","mountpoint":"/","fs_type":"ext4","used_bytes":100,)"
            R"("total_bytes":1000,"read_only":false},{"device":"/dev/sdb1","mountpoint":"/mnt/\u003cx\u003e",)"
            R"("fs_type":"xfs","used_bytes":1,"total_bytes":2,"read_only":true}],)"
            R"("network_interfaces":[{"name":"eth0","mtu":1500,"hardware_addr":"52:54:00:12:34:56",)"
            R"("addresses":["10.0.0.5/24","fe80::1/64"],"rx_bytes":10,"tx_bytes":20},)"
            R"({"name":"lo","mtu":65536,"rx_bytes":0,"tx_bytes":0}],)"
            R"("collected_at":"2024-05-01T12:00:00.5Z"})");

  std::string empty;
  base::json::Writer emptyWriter(empty);
  // A default record still has collected_at: the zero time is written as year 1, not left out.
  writeServerTelemetry(emptyWriter, ServerTelemetry{});
  EXPECT_EQ(empty,
            R"({"cpu_percent":0,"memory_used_bytes":0,"memory_total_bytes":0,"swap_used_bytes":0,)"
            R"("swap_total_bytes":0,"disk_used_bytes":0,"disk_total_bytes":0,"disk_read_bytes":0,)"
            R"("disk_write_bytes":0,"disk_read_bytes_per_second":0,"disk_write_bytes_per_second":0,)"
            R"("network_rx_bytes":0,"network_tx_bytes":0,"network_rx_bytes_per_second":0,)"
            R"("network_tx_bytes_per_second":0,"load_1":0,"uptime_seconds":0,"process_count":0,)"
            R"("tcp_connection_count":0,"tcp_listen_count":0,"docker_container_total":0,)"
            R"("docker_container_running":0,"collected_at":"0001-01-01T00:00:00Z"})");
}

// Needs a Linux machine with a readable /proc. Values differ from run to run, so only bounds are
// checked.
TEST(TelemetryOnThisMachine, ReportsTheRealHost) {
  hoststats::LinuxHost host;
  telemetryCounterState state;
  TelemetryOptions options;
  // A real interval, unlike the zero used in collect, gives the CPU counters time to move.
  options.cpuSample = 20ms;
  ServerTelemetry telemetry = collectTelemetry(state, host, options, base::Context::background());
  EXPECT_GT(telemetry.memory_total_bytes, 0);
  EXPECT_GT(telemetry.disk_total_bytes, 0);
  EXPECT_GT(telemetry.uptime_seconds, 0);
  EXPECT_GT(telemetry.process_count, 0);
  EXPECT_GE(telemetry.cpu_percent, 0);
  EXPECT_LE(telemetry.cpu_percent, 100);
  EXPECT_FALSE(state.CollectedAt.isZero());
}

}  // namespace
}  // namespace agent
