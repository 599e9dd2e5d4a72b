/*
 * Tests LinuxHost against small /proc and /sys trees that each test writes into a temporary
 * directory, and once against the machine it runs on. HostFixture supplies the tree and options
 * pointing at it, with the system call readers replaced, so expected values can be exact. A test
 * writes its files, builds a host and compares the results; since the host reads files on each
 * call, a test can change the tree between two queries. The last test uses default options and can
 * therefore check little more than success and plausible ranges.
 */
#include "hoststats/linux_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hoststats/internal/files.h"
#include "support/testsupport.h"

namespace hoststats {
namespace {

// A /proc and /sys tree in a temporary directory.
class HostFixture : public ::testing::Test {
 protected:
  // Creates missing parent directories, so a test names just the files it needs. Writing the first
  // file below proc or sys is also what brings that root into being.
  void write(const std::string& relative, std::string_view content) {
    std::string path = dir_.path() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::writeFile(path, content);
  }
  void makeDirectory(const std::string& relative) {
    std::filesystem::create_directories(dir_.path() + "/" + relative);
  }

  // As procRoot is not "/proc", tcpSockets() reads the fixture's tables instead of asking the
  // running kernel. The usage reader fails and the interface list is empty, so neither can bring
  // in values from the real machine; tests that need interfaces set their own lister.
  LinuxHostOptions options() const {
    LinuxHostOptions options;
    options.procRoot = dir_.path() + "/proc";
    options.sysRoot = dir_.path() + "/sys";
    options.filesystemUsage = [](const std::string&) -> base::Result<FilesystemUsage> {
      return base::failf("no filesystems in a fixture");
    };
    options.listInterfaces = [] { return base::Result<std::vector<Interface>>(); };
    return options;
  }
  LinuxHost host() const { return LinuxHost(options()); }

  testsupport::TempDir dir_;
};

TEST_F(HostFixture, ReadsProcessorMemoryLoadUptimeAndProcesses) {
  write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n");
  write("proc/meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\nSwapTotal: 100 kB\nSwapFree: 100 kB\n");
  write("proc/loadavg", "1.50 0.75 0.25 2/100 999\n");
  write("proc/uptime", "3600.99 7000.00\n");
  // Three of these names are all digits: 1, 42 and 31337. "1a" checks that a leading digit is not
  // enough.
  for (const char* entry : {"1", "42", "31337", "self", "sys", "1a"}) makeDirectory(std::string("proc/") + entry);
  LinuxHost fixture = host();

  EXPECT_EQ(fixture.cpuTimes().value().user, 100u);
  // The same file read twice: no time passed, nothing was busy.
  EXPECT_EQ(fixture.cpuPercent(base::Duration::zero(), base::Context::background()).value(), 0);
  MemoryStats memory = fixture.memory().value();
  EXPECT_EQ(memory.total, 2048u * 1024);
  // 2048 kB total less 1024 kB available. Swap use is 100 - 100 = 0 in the same way.
  EXPECT_EQ(memory.used, 1024u * 1024);
  EXPECT_EQ(memory.swapUsed, 0u);
  EXPECT_DOUBLE_EQ(fixture.loadAverage().value().load1, 1.5);
  // The fraction is cut off, not rounded: 3600.99 gives 3600.
  EXPECT_EQ(fixture.uptimeSeconds().value(), 3600u);
  EXPECT_EQ(fixture.processCount().value(), 3);
}

// The context is cancelled before the call, so a sample of 30 seconds has to end with the
// cancellation error instead of a percentage.
TEST_F(HostFixture, CpuSampleEndsWithTheContext) {
  write("proc/stat", "cpu 1 1 1 1\n");
  auto ctx = base::Context::withCancel(base::Context::background());
  ctx->cancel();
  auto percent = host().cpuPercent(std::chrono::seconds(30), ctx);
  ASSERT_FALSE(percent.has_value());
  EXPECT_TRUE(base::isCancelled(percent.error()));
}

TEST_F(HostFixture, MissingFilesAreErrorsNamingThePath) {
  LinuxHost fixture = host();
  auto memory = fixture.memory();
  ASSERT_FALSE(memory.has_value());
  EXPECT_TRUE(base::isNotFound(memory.error()));
  EXPECT_NE(memory.error().message().find("/proc/meminfo"), std::string::npos) << memory.error().message();
  EXPECT_FALSE(fixture.cpuTimes().has_value());
  EXPECT_FALSE(fixture.diskCounters().has_value());
  EXPECT_FALSE(fixture.interfaceCounters().has_value());
  EXPECT_FALSE(fixture.physicalMounts().has_value());
  EXPECT_FALSE(fixture.loadAverage().has_value());
  EXPECT_FALSE(fixture.uptimeSeconds().has_value());
  // The proc directory itself does not exist yet, so the listing fails; a count of 0 would hide
  // that.
  EXPECT_FALSE(fixture.processCount().has_value());
  EXPECT_FALSE(fixture.tcpSockets().has_value());
  // Missing sensor directories mean a host without sensors, which is an empty list and no error.
  EXPECT_TRUE(fixture.temperatures().value().empty());

  // Now the file can be read but holds no usable line, so the error comes from the parser and
  // carries the prefix added by readParsed.
  write("proc/meminfo", "nothing useful\n");
  auto garbled = fixture.memory();
  ASSERT_FALSE(garbled.has_value());
  EXPECT_NE(garbled.error().message().find("parse "), std::string::npos) << garbled.error().message();
}

TEST_F(HostFixture, MountsFallBackToProcMountsAndSkipVirtualTypes) {
  // ext4 and xfs lack the "nodev" mark, so of the four mounts below only /dev/vda1 and /dev/vdb
  // remain. self/mounts does not exist at first, which forces the fallback to proc/mounts.
  write("proc/filesystems", "nodev\tproc\nnodev\ttmpfs\n\text4\n\txfs\n");
  write("proc/mounts",
        "proc /proc proc rw 0 0\n/dev/vda1 / ext4 rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n/dev/vdb /data xfs ro 0 0\n");
  auto mounts = host().physicalMounts();
  ASSERT_TRUE(mounts.has_value()) << mounts.error().message();
  ASSERT_EQ(mounts->size(), 2u);
  EXPECT_EQ((*mounts)[1].mountPoint, "/data");

  // The process's own view wins when it exists.
  write("proc/self/mounts", "/dev/vdc /srv ext4 rw 0 0\n");
  mounts = host().physicalMounts();
  ASSERT_TRUE(mounts.has_value());
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].device, "/dev/vdc");
}

// The field after the two addresses is the state in hex: 0A is a listening socket, 01 an
// established one. The tcp table adds two sockets and tcp6 one, two of the three listening.
// Counting a header line would make the totals too high.
TEST_F(HostFixture, TcpTablesOfBothFamiliesAreCounted) {
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  write("proc/net/tcp", header +
                            "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0\n"
                            "   1: 0100007F:0016 0100007F:D431 01 00000000:00000000 00:00000000 00000000 0\n");
  write("proc/net/tcp6",
        header + "   0: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A 0:0 0\n");
  TcpSocketCounts counts = host().tcpSockets().value();
  EXPECT_EQ(counts.total, 3);
  EXPECT_EQ(counts.listening, 2);

  // Without IPv6 the kernel has no tcp6 table.
  std::filesystem::remove(dir_.path() + "/proc/net/tcp6");
  counts = host().tcpSockets().value();
  EXPECT_EQ(counts.total, 2);
  EXPECT_EQ(counts.listening, 1);
}

TEST_F(HostFixture, LargeTcpTableIsCountedAcrossReadChunks) {
  // Far more than one 64 KiB chunk, with lines straddling chunk edges.
  std::string table = "  sl  local_address rem_address   st\n";
  // A line takes up to 86 bytes, so the table is about 429 kB, more than six chunks. Every fifth
  // socket is in state 0A, which makes 1000 listening. A line lost or split at a chunk edge would
  // show up in the totals.
  constexpr int kSockets = 5000;
  for (int i = 0; i < kSockets; ++i) {
    table += fmt::format("{:5}: 0100007F:{:04X} 0100007F:9C40 {} 00000000:00000000 00:00000000 00000000 0 0 {}\n",
                         i, i, i % 5 == 0 ? "0A" : "01", i);
  }
  write("proc/net/tcp", table);
  TcpSocketCounts counts = host().tcpSockets().value();
  EXPECT_EQ(counts.total, kSockets);
  EXPECT_EQ(counts.listening, kSockets / 5);
}

TEST_F(HostFixture, InterfacesGetMtuAndHardwareAddressFromSys) {
  write("sys/class/net/eth0/mtu", "1500\n");
  write("sys/class/net/eth0/address", "52:54:00:12:34:56\n");
  write("sys/class/net/eth0/type", "1\n");
  write("sys/class/net/lo/mtu", "65536\n");
  write("sys/class/net/lo/address", "00:00:00:00:00:00\n");
  write("sys/class/net/lo/type", "772\n");
  // Type 768 is ARPHRD_TUNNEL and the address has four bytes, so it is taken for the tunnel's IP
  // endpoint and left out. lo loses its address for another reason: it is all zeros.
  write("sys/class/net/tunl0/mtu", "1480\n");
  write("sys/class/net/tunl0/address", "0a:00:00:01\n");
  write("sys/class/net/tunl0/type", "768\n");
  LinuxHostOptions opts = options();
  opts.listInterfaces = [] {
    return base::Result<std::vector<Interface>>(std::vector<Interface>{
        {"lo", 0, {}, {"up", "loopback", "running"}, {"127.0.0.1/8", "::1/128"}},
        {"eth0", 0, {}, {"up", "broadcast", "multicast", "running"}, {"10.0.0.5/24"}},
        {"tunl0", 0, {}, {"up", "pointtopoint"}, {}},
        {"gone0", 0, {}, {}, {}},
    });
  };
  auto interfaces = LinuxHost(opts).interfaces();
  ASSERT_TRUE(interfaces.has_value());
  ASSERT_EQ(interfaces->size(), 4u);
  EXPECT_EQ((*interfaces)[0].mtu, 65536);
  EXPECT_EQ((*interfaces)[0].hardwareAddr, "");
  EXPECT_EQ((*interfaces)[0].addresses, (std::vector<std::string>{"127.0.0.1/8", "::1/128"}));
  EXPECT_EQ((*interfaces)[1].mtu, 1500);
  EXPECT_EQ((*interfaces)[1].hardwareAddr, "52:54:00:12:34:56");
  EXPECT_EQ((*interfaces)[2].hardwareAddr, "") << "an IP tunnel's endpoint is no hardware address";
  EXPECT_EQ((*interfaces)[3].mtu, 0);
  EXPECT_EQ((*interfaces)[3].hardwareAddr, "");

  // An error from the lister fails the whole query, unlike a missing file of one interface.
  opts.listInterfaces = [] { return base::Result<std::vector<Interface>>(base::failf("netlink down")); };
  EXPECT_FALSE(LinuxHost(opts).interfaces().has_value());
}

TEST_F(HostFixture, TemperaturesListHwmonFirstInPathOrder) {
  write("sys/class/hwmon/hwmon1/temp1_input", "55000\n");
  write("sys/class/hwmon/hwmon0/temp2_input", "41000\n");
  write("sys/class/hwmon/hwmon0/temp1_input", "40500\n");
  // This name fails the "_input" ending and in0_input fails the "temp" start, so neither is taken
  // for a temperature.
  write("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
  write("sys/class/hwmon/hwmon0/in0_input", "1200\n");
  // hwmon3 has no inputs of its own, so its device directory is searched. The value also covers
  // temperatures below zero: -7000 millidegrees are -7 degrees.
  write("sys/class/hwmon/hwmon3/device/temp1_input", "-7000\n");
  write("sys/class/hwmon/hwmon1/device/temp5_input", "99000\n");  // the chip has its own inputs
  // Both inputs of hwmon2 match by name but give no reading: this one does not parse, and the next
  // is a directory. The chip is missing from the result without failing the query.
  write("sys/class/hwmon/hwmon2/temp9_input", "broken\n");
  makeDirectory("sys/class/hwmon/hwmon2/temp3_input");  // unreadable sensors are skipped
  write("sys/class/thermal/thermal_zone0/temp", "30000\n");
  write("sys/class/thermal/cooling_device0/cur_state", "0\n");

  auto readings = host().temperatures();
  ASSERT_TRUE(readings.has_value());
  std::vector<std::pair<std::string, double>> got;
  for (const TemperatureReading& r : *readings) got.emplace_back(r.sensor, r.celsius);
  // Comparing the whole list checks order as well as values. Files were written with hwmon1 ahead
  // of hwmon0, so the expected order comes from sorting, with the thermal zone after the hwmon
  // sensors.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                     {"class/hwmon/hwmon0/temp1_input", 40.5},
                     {"class/hwmon/hwmon0/temp2_input", 41},
                     {"class/hwmon/hwmon1/temp1_input", 55},
                     {"class/hwmon/hwmon3/device/temp1_input", -7},
                     {"class/thermal/thermal_zone0/temp", 30},
                 }));
}

TEST_F(HostFixture, FileLinesSurviveMissingFinalNewlineAndDropOverlongLines) {
  // The middle line is longer than a 64 KiB chunk (65536 bytes) and is dropped whole, with no
  // piece of it passed on. Reading must then pick up again at the next line, which has no line
  // feed at its end.
  write("lines", "first\n" + std::string(70000, 'x') + "\nlast");
  std::vector<std::string> lines;
  auto read = internal::forEachLineOfFile(dir_.file("lines"), [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "last"}));
}

// Runs with the real /proc and /sys, so tcpSockets() tries sock_diag first and the default statvfs
// and getifaddrs readers are used.
TEST(LinuxHostOnThisMachine, ReadsPlausibleValues) {
  LinuxHost host;
  auto memory = host.memory();
  ASSERT_TRUE(memory.has_value()) << memory.error().message();
  EXPECT_GT(memory->total, 0u);
  EXPECT_LE(memory->used, memory->total);

  auto uptime = host.uptimeSeconds();
  ASSERT_TRUE(uptime.has_value()) << uptime.error().message();
  EXPECT_GT(*uptime, 0u);

  auto cpu = host.cpuTimes();
  ASSERT_TRUE(cpu.has_value()) << cpu.error().message();
  EXPECT_GT(cpu->user + cpu->system + cpu->idle, 0u) << "at least one processor has run";
  // A real sample over 20 ms; the load is unknown, so only the range from 0 to 100 can be checked.
  auto percent = host.cpuPercent(std::chrono::milliseconds(20), base::Context::background());
  ASSERT_TRUE(percent.has_value());
  EXPECT_GE(*percent, 0);
  EXPECT_LE(*percent, 100);

  auto processes = host.processCount();
  ASSERT_TRUE(processes.has_value()) << processes.error().message();
  EXPECT_GT(*processes, 0);

  auto root = host.filesystemUsage("/");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_GT(root->total, 0u);

  auto interfaces = host.interfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().message();
  for (const Interface& iface : *interfaces) {
    // Loopback is the one kind of interface with predictable values: its all-zero address must
    // come out empty and its MTU must have been read. A machine that lists no loopback passes
    // without these checks.
    bool loopback = std::find(iface.flags.begin(), iface.flags.end(), "loopback") != iface.flags.end();
    if (!loopback) continue;
    EXPECT_EQ(iface.hardwareAddr, "");
    EXPECT_GT(iface.mtu, 0);
  }
  // Counts, disks and mounts differ between machines and may well be empty, so success is all that
  // is required.
  EXPECT_TRUE(host.tcpSockets().has_value());
  EXPECT_TRUE(host.diskCounters().has_value());
  EXPECT_TRUE(host.physicalMounts().has_value());
}

}  // namespace
}  // namespace hoststats
