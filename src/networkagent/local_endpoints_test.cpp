/*
 * Checks how the addresses of a host's interfaces become endpoint candidates for a port: which are
 * dropped, in what order the rest come, and how many are kept. Most cases feed
 * LocalEndpointCandidates invented interfaces through a lister, so their results do not depend on
 * the machine. One test passes no lister and can only check properties that must hold for whatever
 * comes back. The last test calls the address filter, the ranking and the prefix helpers directly.
 */
#include "networkagent/local_endpoints.h"

#include <gtest/gtest.h>

namespace networkagent {
namespace {

hoststats::Interface up(std::string name, std::vector<std::string> addresses) {
  return {std::move(name), 1500, {}, {"up", "broadcast", "running"}, std::move(addresses)};
}

// The lambda keeps its own copy of the list, so the lister gives the same answer at each call and
// may outlive the argument.
hoststats::InterfaceLister listing(std::vector<hoststats::Interface> interfaces) {
  return [interfaces] { return base::Result<std::vector<hoststats::Interface>>(interfaces); };
}

TEST(LocalEndpointCandidates, RanksAndFilters) {
  struct scenario {
    std::string name;
    std::vector<hoststats::Interface> interfaces;
    std::vector<std::string> overlay;
    std::vector<std::string> expected;
  };
  // The address alone would qualify as private, so the empty result has to come from the missing
  // "up" flag.
  hoststats::Interface down = up("eth1", {"192.168.7.7/24"});
  down.flags = {"broadcast"};
  hoststats::Interface loopback = up("lo", {"127.0.0.1/8", "::1/128"});
  loopback.flags = {"up", "loopback", "running"};
  std::vector<scenario> scenarios = {
      {"private before public", {up("eth0", {"203.0.113.5/24", "10.0.0.5/24"})}, {},
       {"10.0.0.5:51820", "203.0.113.5:51820"}},
      {"IPv6 after every IPv4, unique-local first",
       {up("ens3", {"2001:db8::5/64", "fd00::5/64", "100.64.0.9/10", "fe80::1/64", "169.254.3.3/16"})}, {},
       {"100.64.0.9:51820", "[fd00::5]:51820", "[2001:db8::5]:51820"}},
      {"virtual interfaces by name, any case",
       {up("Docker0", {"172.17.0.1/16"}), up("br-1a2b", {"172.18.0.1/16"}), up("veth9", {"10.1.1.1/24"}),
        up("ondrelwgab", {"10.8.0.1/16"}), up("tailscale0", {"100.100.1.1/32"}), up(" ", {"10.2.2.2/24"}),
        up("bond0", {"10.3.3.3/24"})},
       {},
       {"10.3.3.3:51820"}},
      {"down and loopback contribute nothing", {down, loopback}, {}, {}},
      {"overlay addresses left out", {up("eth0", {"10.8.0.5/16", "10.9.0.5/16"})}, {"10.8.0.0/16", "bogus"},
       {"10.9.0.5:51820"}},
      {"mapped IPv4 is IPv4, duplicates once",
       {up("eth0", {"::ffff:192.0.2.10/128", "192.0.2.10/24"}), up("eth1", {"192.0.2.10/24"})}, {},
       {"192.0.2.10:51820"}},
      {"at most six, best first",
       {up("eth0", {"203.0.113.1/24", "203.0.113.2/24", "10.0.0.8/8", "10.0.0.3/8", "192.168.1.1/24",
                    "172.16.0.1/12", "2001:db8::1/64", "198.51.100.1/24"})},
       {},
       {"10.0.0.3:51820", "10.0.0.8:51820", "172.16.0.1:51820", "192.168.1.1:51820", "198.51.100.1:51820",
        "203.0.113.1:51820"}},
  };
  for (const auto& s : scenarios) {
    EXPECT_EQ(LocalEndpointCandidates(51820, s.overlay, listing(s.interfaces)), s.expected) << s.name;
  }
}

TEST(LocalEndpointCandidates, NothingWithoutAPortOrAnInterfaceList) {
  auto interfaces = listing({up("eth0", {"10.0.0.5/24"})});
  EXPECT_TRUE(LocalEndpointCandidates(0, {}, interfaces).empty());
  EXPECT_TRUE(LocalEndpointCandidates(-1, {}, interfaces).empty());
  // A lister's error is not passed on: the caller sees the same empty list as on a host with no
  // usable address.
  hoststats::InterfaceLister failing = [] {
    return base::Result<std::vector<hoststats::Interface>>(base::fail(base::Error("list network interfaces: denied")));
  };
  EXPECT_TRUE(LocalEndpointCandidates(51820, {}, failing).empty());
}

TEST(LocalEndpointCandidates, ThisHostsOwnInterfaces) {
  // The list may be empty here, in which case the loop checks nothing.
  auto candidates = LocalEndpointCandidates(51820, {});
  EXPECT_LE(candidates.size(), kMaxLocalEndpoints);
  for (const auto& candidate : candidates) {
    auto split = base::netip::splitHostPort(candidate);
    ASSERT_TRUE(split) << candidate;
    EXPECT_EQ(split->port, "51820");
    auto address = base::netip::Addr::parse(split->host);
    ASSERT_TRUE(address) << candidate;
    EXPECT_TRUE(usableLocalAddress(*address)) << candidate;
  }
}

TEST(LocalAddress, UsableAndRanked) {
  auto addr = [](const char* text) { return *base::netip::Addr::parse(text); };
  // One IPv4 and one IPv6 address for each refused kind: loopback, unspecified, multicast and
  // link-local.
  for (const char* unusable : {"127.0.0.1", "::1", "0.0.0.0", "::", "224.0.0.1", "ff02::1", "169.254.1.1", "fe80::1"}) {
    EXPECT_FALSE(usableLocalAddress(addr(unusable))) << unusable;
  }
  EXPECT_FALSE(usableLocalAddress(base::netip::Addr{}));
  EXPECT_EQ(localAddressRank(addr("172.31.255.1")), 0);
  EXPECT_EQ(localAddressRank(addr("172.32.0.1")), 1);
  EXPECT_EQ(localAddressRank(addr("100.64.0.1")), 1);
  EXPECT_EQ(localAddressRank(addr("fc00::1")), 2);
  EXPECT_EQ(localAddressRank(addr("2001:db8::1")), 3);
  EXPECT_EQ(parsePrefixes({"10.0.0.0/8", "x", "fd00::/8"}).size(), 2u);
  EXPECT_TRUE(withinAnyPrefix(parsePrefixes({"10.8.0.0/16"}), addr("10.8.3.4")));
  EXPECT_FALSE(withinAnyPrefix(parsePrefixes({"10.8.0.0/16"}), addr("10.9.3.4")));
}

}  // namespace
}  // namespace networkagent
