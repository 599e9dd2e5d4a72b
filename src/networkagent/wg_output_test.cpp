/*
 * Feeds literal command output to the parsers and compares the values that come back, with
 * malformed lines mixed among good ones so that skipping is checked along with reading. The tests
 * share no state and each builds its own input. The dump test goes furthest: one parsed interface
 * is handed on to handshakesOf and endpointsOf, and a dump without the name column then goes
 * through ParseInterfaceDump.
 */
#include "networkagent/wg_output.h"

#include <gtest/gtest.h>

namespace networkagent {
namespace {

TEST(ParseLatestHandshakes, KeepsPeersThatCompletedAHandshake) {
  // keyC has a field too many and keyD no number, so both drop out like the 0 of keyB. keyE shows
  // that spaces separate as well as a tab, and that the last line needs no newline.
  auto handshakes = ParseLatestHandshakes(
      "keyA=\t1700000000\n"
      "keyB=\t0\n"
      "keyC=\t1700000001\textra\n"
      "keyD=\tsoon\n"
      "\n"
      "keyE=  1700000002");
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(handshakes.at("keyA=").unixSeconds, 1700000000);
  EXPECT_EQ(handshakes.at("keyE=").unixSeconds, 1700000002);
}

TEST(ParsePeerEndpoints, KeepsReachableEndpointsSorted) {
  // Three of ten lines survive. keyC to keyF are loopback, link-local, unspecified and multicast;
  // keyG lacks a port and keyI has a third field. keyZ is first in the text but last in the
  // result.
  auto endpoints = ParsePeerEndpoints(
      "keyZ=\trelay.example:51820\n"
      "keyA=\t198.51.100.4:51820\n"
      "keyB=\t(none)\n"
      "keyC=\t127.0.0.1:51820\n"
      "keyD=\t[fe80::1]:51820\n"
      "keyE=\t0.0.0.0:51820\n"
      "keyF=\t224.0.0.1:51820\n"
      "keyG=\t198.51.100.4\n"
      "keyH=\t[2001:db8::5]:51820\n"
      "keyI=\t198.51.100.4:51820 extra\n");
  ASSERT_EQ(endpoints.size(), 3u);
  EXPECT_EQ(endpoints[0].public_key, "keyA=");
  EXPECT_EQ(endpoints[0].endpoint, "198.51.100.4:51820");
  EXPECT_EQ(endpoints[1].public_key, "keyH=");
  EXPECT_EQ(endpoints[1].endpoint, "[2001:db8::5]:51820");
  EXPECT_EQ(endpoints[2].public_key, "keyZ=");
  EXPECT_EQ(endpoints[2].endpoint, "relay.example:51820");
}

TEST(ParseWireGuardDump, ReadsPeersByInterfaceAndKeepsNoInterfaceKey) {
  // The wgc message and the short wgd line have neither the five fields of an interface nor the
  // nine of a peer, so they must not create a map entry.
  auto shown = ParseWireGuardDump(
      "wga\tPRIVATE=\tPUBLIC=\t51820\toff\n"
      "wga\tkeyA=\t(none)\t[2001:db8::5]:51820\t10.8.0.2/32,10.8.0.0/16\t1700000000\t10\t20\t25\n"
      "wga\tkeyB=\t(none)\t(none)\t(none)\t0\t0\t0\toff\n"
      "wgb\tPRIVATE=\tPUBLIC=\t51821\toff\n"
      "Unable to access interface wgc: Protocol not supported\n"
      "wgd\tkeyD=\t(none)\n");
  ASSERT_EQ(shown.size(), 2u) << "a line of another shape names nothing";
  const auto& a = shown.at("wga").peers;
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.at("keyA=").endpoint, "[2001:db8::5]:51820");
  // Printed with the /32 first; routeSet puts the /16 before it.
  EXPECT_EQ(a.at("keyA=").allowedIPs, (std::vector<std::string>{"10.8.0.0/16", "10.8.0.2/32"}));
  EXPECT_EQ(a.at("keyA=").latestHandshake.unixSeconds, 1700000000);
  EXPECT_EQ(a.at("keyA=").keepaliveSeconds, 25);
  EXPECT_EQ(a.at("keyB=").endpoint, "");
  EXPECT_TRUE(a.at("keyB=").allowedIPs.empty());
  EXPECT_TRUE(a.at("keyB=").latestHandshake.isZero());
  EXPECT_EQ(a.at("keyB=").keepaliveSeconds, 0);
  EXPECT_TRUE(shown.at("wgb").peers.empty()) << "an interface without peers is still shown";

  EXPECT_EQ(handshakesOf(shown.at("wga")).size(), 1u);
  auto endpoints = endpointsOf(shown.at("wga"));
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].public_key, "keyA=");

  // Without the name column a peer line starts with its key and has eight fields.
  auto one = ParseInterfaceDump(
      "PRIVATE=\tPUBLIC=\t51820\toff\n"
      "keyA=\t(none)\t198.51.100.4:51820\t10.8.0.2/32\t0\t0\t0\toff\n");
  ASSERT_EQ(one.peers.size(), 1u);
  EXPECT_EQ(one.peers.at("keyA=").endpoint, "198.51.100.4:51820");
}

TEST(ShowsEndpoint, ComparesAsWireGuardPrints) {
  struct row {
    std::string shown, written;
    bool same;
  };
  // Both sides are compared as parsed addresses, so case and a written-out zero group do not
  // matter, while an IPv4-mapped address stays different from the plain IPv4 one.
  std::vector<row> rows = {
      {"198.51.100.4:51820", "198.51.100.4:51820", true},
      {"[2001:db8::5]:51820", "[2001:DB8:0::5]:51820", true},
      {"198.51.100.4:51820", "198.51.100.4:51821", false},
      {"198.51.100.4:51820", "198.51.100.5:51820", false},
      {"[::ffff:198.51.100.4]:51820", "198.51.100.4:51820", false},
      {"192.0.2.99:51820", "peer.example:51820", false},
      {"peer.example:51820", "peer.example:51820", false},
      {"198.51.100.4:51820", "198.51.100.4:+51820", false},
      {"", "198.51.100.4:51820", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(showsEndpoint(r.shown, r.written), r.same) << r.shown << " / " << r.written;
  }
}

TEST(ParseInterfaceAddresses, TakesThePrefixAfterTheFamily) {
  // An address without a length and an "inet" with nothing after it give no entry; of two prefixes
  // on one line the first counts.
  auto addresses = parseInterfaceAddresses(
      "5: ondrelwg1    inet 10.8.0.1/16 scope global ondrelwg1\\       valid_lft forever preferred_lft forever\n"
      "5: ondrelwg1    inet6 fd00::1/64 scope global \\       valid_lft forever preferred_lft forever\n"
      "5: ondrelwg1    inet 10.9.0.1 scope global\n"
      "5: ondrelwg1    link/none\n"
      "inet\n"
      "x inet 10.7.0.1/24 inet 10.6.0.1/24\n");
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.8.0.1/16", "fd00::1/64", "10.7.0.1/24"}));
}

TEST(PeerKeepalive, DefaultsTo25Seconds) {
  NetworkPeerDesired peer;
  EXPECT_EQ(peerKeepalive(peer), 25);
  peer.persistent_keepalive_seconds = 1;
  EXPECT_EQ(peerKeepalive(peer), 1);
  peer.persistent_keepalive_seconds = -3;
  EXPECT_EQ(peerKeepalive(peer), 25);
}

}  // namespace
}  // namespace networkagent
