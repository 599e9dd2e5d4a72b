#include "networkagent/wg_output.h"

#include <gtest/gtest.h>

namespace networkagent {
namespace {

TEST(ParseLatestHandshakes, KeepsPeersThatCompletedAHandshake) {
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

TEST(ParseInterfaceAddresses, TakesThePrefixAfterTheFamily) {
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
