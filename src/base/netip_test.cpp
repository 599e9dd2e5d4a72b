/*
 * Checks the address, prefix and host:port code mostly through its text forms. The table tests
 * parse a literal and compare the printed or computed result, and the helpers addr and prefix turn
 * literals that must be valid into values for them. A helper that meets bad text records a failure
 * and returns the invalid value, so the test goes on. The refusal tests call the parsers directly,
 * since there a failed parse is the expected result.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace base::netip {
namespace {

Addr addr(std::string_view text) {
  auto parsed = Addr::parse(text);
  // The message is built just when the check fails, so error() is not called on a parse that
  // succeeded.
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed.value_or(Addr());
}

Prefix prefix(std::string_view text) {
  auto parsed = Prefix::parse(text);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed.value_or(Prefix());
}

TEST(NetipAddr, ParsesAndPrintsCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;
    int bitLen;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},  // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},        // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // a single zero group stays
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
  };
  for (const Case& c : cases) {
    auto parsed = Addr::parse(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->toString(), c.canonical) << c.text;
    EXPECT_EQ(parsed->bitLen(), c.bitLen) << c.text;
    // Reading the canonical text back must give an equal address, so printing loses nothing.
    EXPECT_EQ(Addr::parse(c.canonical).value(), *parsed) << c.text;
  }
  EXPECT_EQ(Addr().toString(), "invalid IP");
}

TEST(NetipAddr, RefusesMalformedText) {
  const char* cases[] = {
      "",          "1.2.3",       "1.2.3.4.5",  "01.2.3.4",         "1.2.3.04",  "256.1.1.1",
      "1..2.3",    "1.2.3.4.",    ".1.2.3",     "1.2.3.4%eth0",     "1.2.3.4:80", " 1.2.3.4",
      ":::",       "1:2:3:4:5:6:7:8:9",         "12345::",          "::1%",      "g::1",
      "1::2::3",   "1:2:3:4:5:6:7::8",          "1:2:3:4:5:6:7:1.2.3.4",         "::ffff:1.2.3",
      "[::1]",     "%eth0",       "1:",         "localhost",
  };
  for (const char* text : cases) EXPECT_FALSE(Addr::parse(text)) << text;
  EXPECT_EQ(Addr::parse("01.2.3.4").error().message(),
            "invalid IP address \"01.2.3.4\": IPv4 field has octet with leading zero");
}

TEST(NetipAddr, FamiliesAndMapping) {
  Addr mapped = addr("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.is6());
  EXPECT_TRUE(mapped.is4In6());
  EXPECT_EQ(mapped.unmap(), addr("10.0.0.1"));
  EXPECT_TRUE(mapped.unmap().is4());
  EXPECT_EQ(addr("::1").unmap(), addr("::1"));
  // Both hold the same 16 bytes; the family alone makes them unequal.
  EXPECT_NE(mapped, addr("10.0.0.1"));

  const uint8_t four[] = {192, 0, 2, 1};
  const uint8_t sixteen[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(Addr::fromBytes(four), addr("192.0.2.1"));
  EXPECT_EQ(Addr::fromBytes(sixteen), addr("2001:db8::5"));
  EXPECT_FALSE(Addr::fromBytes(std::span(four, 3)).isValid());
  EXPECT_EQ(addr("192.0.2.1").as4(), (std::array<uint8_t, 4>{192, 0, 2, 1}));

  EXPECT_EQ(addr("fe80::1").withZone("eth0").toString(), "fe80::1%eth0");
  EXPECT_EQ(addr("10.0.0.1").withZone("eth0").zone(), "");
}

TEST(NetipAddr, Classification) {
  // Powers of two, so one number can hold the full set a case expects. Flags left out are checked
  // too: their tests must return false.
  enum : unsigned { Loop = 1, Priv = 2, LLU = 4, LLM = 8, Multi = 16, Unspec = 32, Global = 64 };
  struct Case {
    const char* text;
    unsigned flags;
  };
  const Case cases[] = {
      {"127.0.0.1", Loop},          {"127.255.0.9", Loop},       {"::1", Loop},
      {"::ffff:127.0.0.1", Loop},   {"10.1.2.3", Priv | Global}, {"172.16.0.1", Priv | Global},
      {"172.31.255.255", Priv | Global},                         {"172.32.0.1", Global},
      {"192.168.1.1", Priv | Global},                            {"192.169.1.1", Global},
      {"100.64.0.1", Global},       {"fd00::1", Priv | Global},  {"fc00::", Priv | Global},
      {"fe00::1", Global},          {"169.254.1.1", LLU},        {"fe80::1", LLU},
      {"febf::1", LLU},             {"fec0::1", Global},         {"224.0.0.1", LLM | Multi},
      {"224.0.1.1", Multi},         {"239.1.1.1", Multi},        {"ff02::1", LLM | Multi},
      {"ff05::1", Multi},           {"0.0.0.0", Unspec},         {"::", Unspec},
      {"::ffff:0.0.0.0", 0},        {"255.255.255.255", 0},      {"8.8.8.8", Global},
      {"2001:db8::5", Global},      {"::ffff:8.8.8.8", Global},
  };
  for (const Case& c : cases) {
    Addr a = addr(c.text);
    EXPECT_EQ(a.isLoopback(), (c.flags & Loop) != 0) << c.text;
    EXPECT_EQ(a.isPrivate(), (c.flags & Priv) != 0) << c.text;
    EXPECT_EQ(a.isLinkLocalUnicast(), (c.flags & LLU) != 0) << c.text;
    EXPECT_EQ(a.isLinkLocalMulticast(), (c.flags & LLM) != 0) << c.text;
    EXPECT_EQ(a.isMulticast(), (c.flags & Multi) != 0) << c.text;
    EXPECT_EQ(a.isUnspecified(), (c.flags & Unspec) != 0) << c.text;
    EXPECT_EQ(a.isGlobalUnicast(), (c.flags & Global) != 0) << c.text;
  }
  Addr invalid;
  // The invalid address holds sixteen zero bytes like ::, yet must not count as unspecified,
  // because its family differs.
  EXPECT_FALSE(invalid.isGlobalUnicast() || invalid.isLoopback() || invalid.isUnspecified() || invalid.isPrivate());
}

TEST(NetipAddr, OrdersByFamilyThenBytesThenZone) {
  std::vector<Addr> sorted = {Addr(),          addr("1.2.3.4"),      addr("1.2.3.5"),      addr("9.0.0.0"),
                              addr("::1"),     addr("::ffff:1.2.3.4"), addr("fe80::1"),    addr("fe80::1%eth0")};
  std::vector<Addr> shuffled(sorted.rbegin(), sorted.rend());
  // Swapping two entries of the reversed list makes an input that is neither sorted nor simply
  // reversed.
  std::swap(shuffled[1], shuffled[5]);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
}

TEST(NetipPrefix, ParsesPrintsAndMasks) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"10.0.0.1/24", "10.0.0.0/24"},          {"10.42.0.0/16", "10.42.0.0/16"},
      {"10.255.255.255/9", "10.128.0.0/9"},    {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},            {"2001:db8::1/64", "2001:db8::/64"},
      {"::ffff:10.0.0.1/120", "::ffff:10.0.0.0/120"},  {"::/0", "::/0"},
  };
  for (const Case& c : cases) {
    Prefix p = prefix(c.text);
    EXPECT_EQ(p.toString(), c.text);
    EXPECT_EQ(p.masked().toString(), c.masked) << c.text;
  }
  EXPECT_EQ(prefix("10.0.0.1/24").bits(), 24);
  EXPECT_EQ(prefix("10.0.0.1/24").addr(), addr("10.0.0.1"));
}

TEST(NetipPrefix, RefusesMalformedText) {
  const char* cases[] = {"10.0.0.1",    "10.0.0.1/33", "::1/129",          "10.0.0.1/08", "10.0.0.1/+8",
                         "10.0.0.1/",   "10.0.0.1/-1", "fe80::1%eth0/64", "10.0.0.1/8/8", "1.2.3/8",
                         "10.0.0.1/ 8", "/8"};
  for (const char* text : cases) EXPECT_FALSE(Prefix::parse(text)) << text;
  EXPECT_EQ(Prefix::parse("10.0.0.1/33").error().message(), "invalid prefix \"10.0.0.1/33\": prefix length out of range");
}

TEST(NetipPrefix, ConstructionChecksBitsAndDropsZone) {
  EXPECT_FALSE(Prefix(addr("10.0.0.1"), 33).isValid());
  EXPECT_FALSE(Prefix(addr("10.0.0.1"), -1).isValid());
  // Zero bits fit the invalid address's length of 0, so this one is refused for the address
  // itself.
  EXPECT_FALSE(Prefix(Addr(), 0).isValid());
  EXPECT_TRUE(Prefix(addr("::1"), 128).isValid());
  EXPECT_EQ(Prefix(addr("fe80::1%eth0"), 64).toString(), "fe80::1/64");
  EXPECT_EQ(Prefix().toString(), "invalid Prefix");
}

TEST(NetipPrefix, Contains) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool contained;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // IPv4 prefixes never hold mapped IPv6
      {"10.0.0.5/8", "10.9.9.9", true},          // host bits of the prefix are ignored
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.4", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"fe80::/10", "fe80::1%eth0", false},  // zoned addresses are never contained
      {"::ffff:0:0/96", "::ffff:1.2.3.4", true},
      {"::ffff:0:0/96", "1.2.3.4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefix(c.prefix).contains(addr(c.addr)), c.contained) << c.prefix << " " << c.addr;
  }
  EXPECT_FALSE(Prefix().contains(addr("1.2.3.4")));
}

TEST(NetipPrefix, Overlaps) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},          {"10.0.0.0/16", "10.1.0.0/16", false},
      {"0.0.0.0/0", "1.2.3.0/24", true},            {"10.0.0.0/8", "::ffff:10.0.0.0/104", false},
      {"2001:db8::/32", "2001:db8:1::/48", true},   {"2001:db8::/48", "2001:db8:1::/48", false},
      {"10.0.0.1/32", "10.0.0.1/32", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefix(c.a).overlaps(prefix(c.b)), c.overlap) << c.a << " " << c.b;
    // Asked both ways round, as overlap must not depend on which prefix comes first.
    EXPECT_EQ(prefix(c.b).overlaps(prefix(c.a)), c.overlap) << c.b << " " << c.a;
  }
  EXPECT_FALSE(Prefix().overlaps(prefix("0.0.0.0/0")));
}

TEST(NetipHostPort, SplitsLikeGo) {
  struct Case {
    const char* input;
    const char* host;
    const char* port;
  };
  // Host and port are split but not judged, so "http" passes as a port, and either side may be
  // empty.
  const Case cases[] = {
      {"localhost:80", "localhost", "80"},
      {"[::1]:80", "::1", "80"},
      {":18480", "", "18480"},
      {"[fe80::1%eth0]:51820", "fe80::1%eth0", "51820"},
      {"relay.example:51820", "relay.example", "51820"},
      {"203.0.113.7:http", "203.0.113.7", "http"},
      {"host:", "host", ""},
      {"[]:80", "", "80"},
  };
  for (const Case& c : cases) {
    auto split = splitHostPort(c.input);
    ASSERT_TRUE(split) << c.input << ": " << split.error().message();
    EXPECT_EQ(split->host, c.host) << c.input;
    EXPECT_EQ(split->port, c.port) << c.input;
  }
}

TEST(NetipHostPort, SplitErrors) {
  struct Case {
    const char* input;
    const char* why;
  };
  // [a]b]:80 is measured by its first "]", which b follows, so it reports a missing port. [a]:[80
  // passes the bracket and colon checks and is refused by the later search for a stray bracket.
  const Case cases[] = {
      {"203.0.113.7", "missing port in address"},  {"[::1]", "missing port in address"},
      {"[::1]80", "missing port in address"},      {"[a]b]:80", "missing port in address"},
      {"::1", "too many colons in address"},       {"::1:80", "too many colons in address"},
      {"[::1]::80", "too many colons in address"}, {"[::1:80", "missing ']' in address"},
      {"a[b]:80", "unexpected '[' in address"},    {"x]:80", "unexpected ']' in address"},
      {"[a]:[80", "unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    auto split = splitHostPort(c.input);
    ASSERT_FALSE(split) << c.input;
    EXPECT_EQ(split.error().message(), fmt::format("address {}: {}", c.input, c.why));
  }
}

TEST(NetipHostPort, JoinBracketsIPv6AndRoundTrips) {
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", "51820"), "[fe80::1%eth0]:51820");
  EXPECT_EQ(joinHostPort("relay.example", "51820"), "relay.example:51820");
  EXPECT_EQ(joinHostPort("", "18480"), ":18480");
  for (const char* host : {"::1", "10.0.0.1", "name", ""}) {
    // The joined text is a temporary that dies at the end of this line; split stays valid as it
    // owns copies of host and port.
    auto split = splitHostPort(joinHostPort(host, "7"));
    ASSERT_TRUE(split);
    EXPECT_EQ(split->host, host);
    EXPECT_EQ(split->port, "7");
  }
}

}  // namespace
}  // namespace base::netip
