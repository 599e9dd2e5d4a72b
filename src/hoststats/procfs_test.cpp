/*
 * Feeds short literal samples of kernel text tables to the parsers in hoststats::internal and
 * compares the returned fields, so no result depends on the host running the tests. The samples
 * mix sound lines with cut or unreadable ones and pin down two policies: a parser of a single
 * record returns an empty optional when a required field is missing or bad, while a parser of a
 * table drops the bad line and keeps the others. Mount parsing takes the output of the filesystem
 * type parser as its filter, so those two are tested as a chain.
 */
#include "hoststats/internal/procfs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hoststats::internal {
namespace {

TEST(BusyPercent, MeasuresBusyShareOfElapsedTicks) {
  struct Case {
    const char* name;
    CpuTimes before;
    CpuTimes after;
    double expected;
  };
  // The start values are not zero, so the expected shares come out only if the calculation uses
  // differences between the two samples and not the raw counters.
  const CpuTimes start{100, 10, 50, 1000, 20, 1, 2, 3, 0, 0};
  // Takes the sample by value and changes the copy, so start stays the same for each row.
  auto plus = [&](CpuTimes t, auto change) {
    change(t);
    return t;
  };
  // Each of the first four rows lets 100 ticks pass, so the expected percentage equals the busy
  // ticks. In the guest row, user already contains the 50 guest ticks; adding them again would
  // give 100 of 150, about 66.7, instead of 50. With iowait, 25 system ticks are busy and 25 + 50
  // are idle. The last two rows have no forward progress to divide by and must give 0.
  const std::vector<Case> cases = {
      {"half busy", start, plus(start, [](CpuTimes& t) { t.user += 50, t.idle += 50; }), 50},
      {"iowait is idle", start,
       plus(start, [](CpuTimes& t) { t.system += 25, t.iowait += 25, t.idle += 50; }), 25},
      {"guest is inside user, not on top", start,
       plus(start, [](CpuTimes& t) { t.user += 50, t.guest += 50, t.idle += 50; }), 50},
      {"steal, irq and softirq are busy", start,
       plus(start, [](CpuTimes& t) { t.steal += 10, t.irq += 10, t.softirq += 10, t.idle += 70; }), 30},
      {"nothing elapsed", start, start, 0},
      {"counters went back", plus(start, [](CpuTimes& t) { t.user += 500; }), start, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(busyPercent(c.before, c.after), c.expected) << c.name;
  }
}

TEST(ParseCpuTimes, ReadsAggregateLineOfOldAndNewKernels) {
  // The cpu0 line follows with different numbers, so reading the wrong line would show up as user
  // 1 instead of 4705.
  auto modern = parseCpuTimes(
      "cpu  4705 356 584 3699 23 23 7 5 11 2\n"
      "cpu0 1 2 3 4 5 6 7 8 9 10\n");
  ASSERT_TRUE(modern.has_value());
  EXPECT_EQ(modern->user, 4705u);
  EXPECT_EQ(modern->idle, 3699u);
  EXPECT_EQ(modern->steal, 5u);
  EXPECT_EQ(modern->guestNice, 2u);

  // Four columns are enough; the columns an old kernel lacks read as zero.
  auto old = parseCpuTimes("cpu 10 20 30 40\nintr 1\n");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->system, 30u);
  EXPECT_EQ(old->iowait, 0u);

  // A per-core line does not stand in for the aggregate one, and neither too few columns nor a
  // non-numeric one yields a partial result.
  EXPECT_FALSE(parseCpuTimes("cpu0 1 2 3 4\nintr 5\n").has_value());
  EXPECT_FALSE(parseCpuTimes("cpu 1 2\n").has_value());
  EXPECT_FALSE(parseCpuTimes("cpu 1 x 3 4\n").has_value());
  EXPECT_FALSE(parseCpuTimes("").has_value());
}

TEST(ParseMeminfo, UsedIsTotalLessAvailableWithClassicFallback) {
  struct Case {
    const char* name;
    const char* text;
    uint64_t total, used, swapTotal, swapUsed;
  };
  // Used memory in the first row is 1000 - 600 = 400 kB. Without MemAvailable it is total less
  // free, buffers and cached: 1000 - 100 - 50 - 200 = 650 kB. Available 20 of total 10 clamps to
  // 0, as an unsigned subtraction would wrap. In the last row the unreadable MemAvailable counts
  // as absent and there is nothing else to subtract, so all 8 kB are used.
  const std::vector<Case> cases = {
      {"available",
       "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\n"
       "Buffers:          50 kB\nCached:          200 kB\nSwapTotal:       400 kB\nSwapFree:        300 kB\n",
       1000 * 1024, 400 * 1024, 400 * 1024, 100 * 1024},
      {"no MemAvailable (before 3.14)",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\n", 1000 * 1024, 650 * 1024, 0,
       0},
      {"available above total never underflows", "MemTotal: 10 kB\nMemAvailable: 20 kB\nSwapFree: 5 kB\n",
       10 * 1024, 0, 0, 0},
      {"odd lines are skipped", "garbage\nMemTotal: 8 kB\nMemAvailable: x kB\nHugePages_Total: 0\n", 8 * 1024,
       8 * 1024, 0, 0},
  };
  for (const Case& c : cases) {
    auto stats = parseMeminfo(c.text);
    ASSERT_TRUE(stats.has_value()) << c.name;
    EXPECT_EQ(stats->total, c.total) << c.name;
    EXPECT_EQ(stats->used, c.used) << c.name;
    EXPECT_EQ(stats->swapTotal, c.swapTotal) << c.name;
    EXPECT_EQ(stats->swapUsed, c.swapUsed) << c.name;
  }
  // MemTotal is the one field without a fallback, so its absence fails the whole parse.
  EXPECT_FALSE(parseMeminfo("MemFree: 1 kB\n").has_value());
}

TEST(ParseDiskstats, CountsSectorsOfEveryListedDevice) {
  // After the name, the third number is sectors read and the seventh sectors written, in units of
  // 512 bytes: 2000 gives 1024000 bytes. Rows with 11 and with 17 counters both parse. Partitions
  // and loop devices stay in the list, while the row with three counters, the one with an
  // unreadable sector count and the blank line drop out.
  auto devices = parseDiskstats(
      "   8       0 sda 100 0 2000 10 50 0 4000 20 0 30 30 0 0 0 0 0 0\n"
      "   8       1 sda1 90 0 1800 10 40 0 3000 20 0 30 30\n"
      "   7       0 loop0 1 0 8 0 0 0 0 0 0 0 0\n"
      " 259 0 short 1 2 3\n"
      " 259 1 bad 1 0 x 0 1 0 8 0 0 0 0\n"
      "\n");
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].name, "sda");
  EXPECT_EQ(devices[0].readBytes, 2000u * 512);
  EXPECT_EQ(devices[0].writeBytes, 4000u * 512);
  EXPECT_EQ(devices[1].name, "sda1");
  EXPECT_EQ(devices[2].name, "loop0");
  EXPECT_EQ(devices[2].writeBytes, 0u);
}

TEST(ParseDiskstats, SaturatesInsteadOfWrapping) {
  // The sector count is 2^64 - 1; a plain multiplication by 512 would wrap to 2^64 - 512, so the
  // result must be pinned at the maximum.
  auto devices = parseDiskstats("8 0 sda 1 0 18446744073709551615 0 0 0 0 0 0 0 0\n");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].readBytes, UINT64_MAX);
}

TEST(ParseNetDev, ReadsReceiveAndTransmitBytes) {
  // Received bytes are the first number after the colon and sent bytes the ninth. The eth0 row has
  // no space after its colon, so splitting on whitespace alone would join name and number. The
  // header lines and the row with three counters give no entry.
  auto counters = parseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
      "colls carrier compressed\n"
      "    lo: 5000      10    0    0    0     0          0         0     5000      10    0    0    0     0 "
      "      0          0\n"
      "  eth0:123456 200 0 0 0 0 0 0 654321 100 0 0 0 0 0 0\n"
      "  bad0: 1 2 3\n");
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(counters[0].name, "lo");
  EXPECT_EQ(counters[0].rxBytes, 5000u);
  EXPECT_EQ(counters[1].name, "eth0");
  EXPECT_EQ(counters[1].rxBytes, 123456u);
  EXPECT_EQ(counters[1].txBytes, 654321u);
}

TEST(ParseLoadAndUptime, ReadFirstFields) {
  auto load = parseLoadavg("0.52 1.25 2.00 3/456 7890\n");
  ASSERT_TRUE(load.has_value());
  EXPECT_DOUBLE_EQ(load->load1, 0.52);
  EXPECT_DOUBLE_EQ(load->load15, 2.0);
  EXPECT_FALSE(parseLoadavg("0.5 nope 1\n").has_value());
  // Standard text-to-double conversions accept "nan", so a successful conversion alone does not
  // make a valid load.
  EXPECT_FALSE(parseLoadavg("nan 1 1\n").has_value());

  auto uptime = parseUptime("35721.97 140000.12\n");
  ASSERT_TRUE(uptime.has_value());
  // The fraction is cut, not rounded: 35721.97 gives 35721.
  EXPECT_EQ(*uptime, 35721u);
  EXPECT_EQ(parseUptime("12\n").value_or(0), 12u);
  EXPECT_FALSE(parseUptime("\n").has_value());
  EXPECT_FALSE(parseUptime("-3.5 1\n").has_value());
}

TEST(DecodeMountField, UndoesOctalEscapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An escape is a backslash and three octal digits: \040 is 32, a space, and \134 is 92, a
  // backslash. A sequence cut to two digits or holding an 8 stays as it was written.
  const std::vector<Case> cases = {
      {R"(/mnt/my\040disk)", "/mnt/my disk"},
      {R"(/a\011b\012c\134d)", "/a\tb\nc\\d"},
      {R"(/plain)", "/plain"},
      {R"(/short\04)", R"(/short\04)"},
      {R"(/notoctal\089)", R"(/notoctal\089)"},
      {R"(\040)", " "},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeMountField(c.in), c.out) << c.in;
}

TEST(ParseMounts, KeepsDeviceBackedTypesOnly) {
  // Lines marked nodev are left out; the others give the type after the tab, in input order.
  auto types = parseDeviceFilesystemTypes("nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\nnodev\toverlay\n");
  EXPECT_EQ(types, (std::vector<std::string>{"ext4", "vfat"}));

  // The ext4 row with device "none" passes the type filter, so it is the device field that
  // excludes it. The sshfs row fails on its type, and the last row has too few fields.
  auto mounts = parseMounts(
      "sysfs /sys sysfs rw,nosuid 0 0\n"
      "/dev/sda1 / ext4 rw,relatime,errors=remount-ro 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /mnt/usb\\040stick vfat ro,noexec 0 0\n"
      "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
      "none /weird ext4 rw 0 0\n"
      "sshfs#me@host: /mnt/remote fuse.sshfs rw 0 0\n"
      "truncated line\n",
      types);
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].device, "/dev/sda1");
  EXPECT_EQ(mounts[0].mountPoint, "/");
  EXPECT_EQ(mounts[0].fsType, "ext4");
  EXPECT_EQ(mounts[0].options, (std::vector<std::string>{"rw", "relatime", "errors=remount-ro"}));
  EXPECT_EQ(mounts[1].mountPoint, "/mnt/usb stick");
  EXPECT_EQ(mounts[1].options, (std::vector<std::string>{"ro", "noexec"}));
}

TEST(CountTcpLine, CountsEveryStateAndListenersInEitherCase) {
  // The calls add to one shared tally. State 0A is hexadecimal 10, a listener, and 01 is an
  // established connection, so the three full lines give total 3 and listening 2; the short and
  // empty lines change nothing.
  TcpSocketCounts counts;
  countTcpLine("   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1", counts);
  countTcpLine("   1: 0100007F:0277 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 0 0 2 1", counts);
  countTcpLine("   2: 00000000:0016 00000000:0000 0a 00000000:00000000 00:00000000 00000000 0 0 3 1", counts);
  countTcpLine("   3: short", counts);
  countTcpLine("", counts);
  EXPECT_EQ(counts.total, 3);
  EXPECT_EQ(counts.listening, 2);
}

TEST(ParseMillidegrees, ConvertsToCelsius) {
  // The fallback of 0 differs from both expected values, so a failed parse also fails the
  // comparison.
  EXPECT_DOUBLE_EQ(parseMillidegrees("40500\n").value_or(0), 40.5);
  EXPECT_DOUBLE_EQ(parseMillidegrees("-5000\n").value_or(0), -5.0);
  EXPECT_FALSE(parseMillidegrees("hot\n").has_value());
  EXPECT_FALSE(parseMillidegrees("").has_value());
}

}  // namespace
}  // namespace hoststats::internal
