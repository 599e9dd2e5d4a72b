/*
 * Checks the admission rules with a table of small edits to a network that is otherwise
 * admissible. Each case starts from a fresh valid network, applies its edit and compares the
 * verdict with the exact message expected, so a case shows both that a rule fires and that no
 * earlier rule fired instead. The helpers above the table build those edits for subnets, peer
 * counts and fields of the first peer. Two further tests cover service names as ports, which
 * depend on the host, and the key rule called directly.
 */
#include "networkagent/validation.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <functional>

#include "base/crypto.h"
#include "networkagent/testing/desired.h"

namespace networkagent {
namespace {

using testing::base64Of;
using testing::keyOf;
using testing::validNetwork;
using testing::validPeer;

// One row of the table. `change` edits a valid network in place, and should break a single rule
// unless the case is about which of two rules is reported first.
struct ruleCase {
  std::string name;
  std::function<void(NetworkDesired&)> change;
  std::string message;  // empty: admissible
};

// These texts are written out again here instead of being shared with the validator, so a reworded
// message has to be changed in both places. Domain id, desired state, generation and interface
// name all report this one, so a case expecting it cannot tell which of the four refused; that is
// why each such case spoils just one of them.
constexpr auto kIdentity = "network desired-state identity is invalid";
constexpr auto kSubnetCount = "network desired-state subnet count is invalid";
// Covers a subnet that does not parse, has host bits set, has a length outside 8 to 30 or lies
// outside the permitted ranges.
constexpr auto kCidr = "network desired-state cidr is invalid";
// Reported for no address at all and for more addresses than subnets.
constexpr auto kAddressCount = "network desired-state address count is invalid";
constexpr auto kAddress = "network desired-state address is outside its domain";
constexpr auto kLink = "network desired-state link settings are invalid";
constexpr auto kTooManyPeers = "network desired-state has too many peers";
// Shared by a repeated key, an unusable key, an empty list of allowed IPs and an unknown path.
constexpr auto kPeer = "network desired-state peer identity is invalid";
constexpr auto kKeepalive = "network desired-state keepalive is invalid";
constexpr auto kEndpoint = "network desired-state endpoint is invalid";
constexpr auto kTooManyCandidates = "network desired-state has too many endpoint candidates";
// Differs from the endpoint rule in one respect: an empty endpoint means there is none and is
// admitted, while an empty candidate is refused.
constexpr auto kCandidate = "network desired-state endpoint candidate is invalid";
constexpr auto kAllowed = "network desired-state allowed IP is outside its domain";
// These routes are tested for control characters alone, so the cases for it carry a NUL or a line
// feed and none has a malformed prefix.
constexpr auto kRelayRoute = "network desired-state relay host route is invalid";

// One subnet and one address in it, for the subnet rules.
std::function<void(NetworkDesired&)> subnet(std::string cidr, std::string address) {
  // Captured by value, since the returned function runs long after the arguments are gone.
  return [=](NetworkDesired& d) {
    d.cidrs = {cidr};
    d.addresses = {address};
    // The peers have to go: their allowed IPs belong to the subnet just replaced, and a case
    // expected to pass would be refused for an allowed IP outside its domain.
    d.peers.clear();
  };
}

// Replaces the peers with `count` peers whose keys all differ. Without distinct keys the case of
// 1024 peers would stop at the second one as a duplicate and never show that the limit itself is
// admitted. With 1025 the count is refused before any peer is examined.
std::function<void(NetworkDesired&)> peerCount(size_t count) {
  return [=](NetworkDesired& d) {
    d.peers.clear();
    for (size_t i = 0; i < count; ++i) {
      // Every peer gets the same allowed IP, which is admissible because the validator does not
      // compare allowed IPs between peers.
      auto peer = validPeer(1, "10.8.1.1/32");
      std::string raw(32, '\x01');
      // The index is spread over two bytes, low byte first: 300 gives 44 here and 1 + 1 = 2 in the
      // next byte. The remaining thirty bytes stay 1, so no key is all zero, and keys differ for
      // far more peers than the limit needs.
      raw[0] = static_cast<char>(i & 0xff);
      raw[1] = static_cast<char>((i >> 8) + 1);
      peer.public_key = base::crypto::base64Encode(raw);
      d.peers.push_back(std::move(peer));
    }
  };
}

// Lifts a change to one peer into a change to the network. It needs the valid network to have at
// least one peer, as front() on an empty vector is undefined.
std::function<void(NetworkDesired&)> firstPeer(std::function<void(NetworkPeerDesired&)> change) {
  return [=](NetworkDesired& d) { change(d.peers.front()); };
}

// Takes a std::string so that a NUL placed inside the endpoint reaches the validator intact.
std::function<void(NetworkDesired&)> endpoint(std::string text) {
  return firstPeer([=](NetworkPeerDesired& p) { p.endpoint = text; });
}

// Repeats one text `count` times; equal candidates are admissible, so sixteen copies test the
// limit and nothing else. Seventeen copies of a bad text show that the count is judged before the
// contents.
std::function<void(NetworkDesired&)> candidates(size_t count, std::string text) {
  return firstPeer([=](NetworkPeerDesired& p) { p.endpoint_candidates.assign(count, text); });
}

// Replaces the whole list, so the verdict depends on this prefix alone.
std::function<void(NetworkDesired&)> allowed(std::string prefix) {
  return firstPeer([=](NetworkPeerDesired& p) { p.allowed_ips = {prefix}; });
}

// The rows follow the order in which the validator applies its rules, and limits come as pairs on
// either side, such as port 1023 and 1024. Values with a NUL inside are built with an explicit
// length, because conversion from a bare literal stops at the NUL and would leave a different,
// often valid, value. That length counts the NUL and what follows: "ondrelwgt1" is 10 bytes, and
// with the NUL and the "x" it is 12. Change the text and the length together.
std::vector<ruleCase> ruleCases() {
  return {
      {"valid", [](NetworkDesired&) {}, ""},
      // identity
      {"no domain id", [](NetworkDesired& d) { d.network_domain_id.clear(); }, kIdentity},
      {"state deleted", [](NetworkDesired& d) { d.desired_state = "deleted"; }, kIdentity},
      {"state absent", [](NetworkDesired& d) { d.desired_state.clear(); }, kIdentity},
      {"state capitalised", [](NetworkDesired& d) { d.desired_state = "Present"; }, kIdentity},
      {"generation 0", [](NetworkDesired& d) { d.generation = 0; }, kIdentity},
      {"generation negative", [](NetworkDesired& d) { d.generation = -1; }, kIdentity},
      {"bare prefix name", [](NetworkDesired& d) { d.interface_name = "ondrelwg"; }, ""},
      {"15-byte name", [](NetworkDesired& d) { d.interface_name = "ondrelwgabc1234"; }, ""},
      {"16-byte name", [](NetworkDesired& d) { d.interface_name = "ondrelwgabc12345"; }, kIdentity},
      {"short name", [](NetworkDesired& d) { d.interface_name = "ondrelw"; }, kIdentity},
      {"other prefix", [](NetworkDesired& d) { d.interface_name = "wg0"; }, kIdentity},
      {"hyphen in name", [](NetworkDesired& d) { d.interface_name = "ondrelwg-a"; }, kIdentity},
      {"uppercase in name", [](NetworkDesired& d) { d.interface_name = "ondrelwgA"; }, kIdentity},
      {"multi-byte name", [](NetworkDesired& d) { d.interface_name = "ondrelwg\xc3\xa9"; }, kIdentity},
      {"name with NUL", [](NetworkDesired& d) { d.interface_name = std::string("ondrelwgt1\0x", 12); }, kIdentity},
      {"domain id with NUL", [](NetworkDesired& d) { d.network_domain_id = std::string("nd-1\0", 5); }, kIdentity},
      {"domain id with escape", [](NetworkDesired& d) { d.network_domain_id = "nd-\x1b[2J"; }, kIdentity},
      // subnets
      {"no subnet", [](NetworkDesired& d) { d.cidrs.clear(); }, kSubnetCount},
      {"cidr alone", [](NetworkDesired& d) { d.cidrs.clear(); d.cidr = "10.8.0.0/16"; }, ""},
      {"cidrs win over cidr", [](NetworkDesired& d) { d.cidr = "10.0.0.0/31"; }, ""},
      {"length 31", subnet("10.0.0.0/31", "10.0.0.0/31"), kCidr},
      {"length 30", subnet("192.168.10.0/30", "192.168.10.1/30"), ""},
      {"length 7", subnet("10.0.0.0/7", "10.0.0.1/7"), kCidr},
      {"length 8", subnet("10.0.0.0/8", "10.0.0.1/8"), ""},
      {"outside 172.16/12", subnet("172.32.0.0/16", "172.32.0.1/16"), kCidr},
      {"inside 172.16/12", subnet("172.31.0.0/16", "172.31.0.1/16"), ""},
      {"outside 100.64/10", subnet("100.128.0.0/16", "100.128.0.1/16"), kCidr},
      {"shared range itself", subnet("100.64.0.0/10", "100.64.0.1/10"), ""},
      {"IPv6 subnet", subnet("fd00::/64", "fd00::1/64"), kCidr},
      {"IPv4 in IPv6 form", subnet("::ffff:10.8.0.0/112", "10.8.0.1/16"), kCidr},
      {"host bits set", subnet("10.42.0.1/16", "10.42.0.1/16"), kCidr},
      {"not a prefix", subnet("10.8.0.0", "10.8.0.1/16"), kCidr},
      {"second subnet bad", [](NetworkDesired& d) { d.cidrs.push_back("8.8.0.0/16"); }, kCidr},
      // addresses
      {"no address", [](NetworkDesired& d) { d.addresses.clear(); }, kAddressCount},
      {"address alone", [](NetworkDesired& d) { d.addresses.clear(); d.address = "10.8.1.5/16"; }, ""},
      {"two addresses one subnet", [](NetworkDesired& d) { d.addresses.push_back("10.8.0.9/16"); }, kAddressCount},
      {"two addresses two subnets",
       [](NetworkDesired& d) {
         // The second subnet raises the number of addresses allowed to two; the case before this
         // one adds a second address without it and is refused. The new address has length 16 like
         // its subnet, as the exact match demands.
         d.cidrs.push_back("10.9.0.0/16");
         d.addresses.push_back("10.9.0.1/16");
       },
       ""},
      {"address length differs", [](NetworkDesired& d) { d.addresses = {"10.8.1.5/24"}; }, kAddress},
      {"address in other subnet", [](NetworkDesired& d) { d.addresses = {"10.9.1.5/16"}; }, kAddress},
      {"address without length", [](NetworkDesired& d) { d.addresses = {"10.8.1.5"}; }, kAddress},
      // link settings
      {"mtu 999", [](NetworkDesired& d) { d.mtu = 999; }, kLink},
      {"mtu 1000", [](NetworkDesired& d) { d.mtu = 1000; }, ""},
      {"mtu 1421", [](NetworkDesired& d) { d.mtu = 1421; }, kLink},
      {"port 1023", [](NetworkDesired& d) { d.listen_port = 1023; }, kLink},
      {"port 1024", [](NetworkDesired& d) { d.listen_port = 1024; }, ""},
      {"port 65535", [](NetworkDesired& d) { d.listen_port = 65535; }, ""},
      {"port 65536", [](NetworkDesired& d) { d.listen_port = 65536; }, kLink},
      {"role relay", [](NetworkDesired& d) { d.role = "relay"; }, ""},
      {"role capitalised", [](NetworkDesired& d) { d.role = "Peer"; }, kLink},
      {"role absent", [](NetworkDesired& d) { d.role.clear(); }, kLink},
      {"link checked before peers",
       [](NetworkDesired& d) {
         // Both the MTU and the first peer's key are broken, so the expected link message shows
         // that peers are looked at later.
         d.mtu = 1;
         d.peers.front().public_key = "x";
       },
       kLink},
      // peer count
      {"no peers", [](NetworkDesired& d) { d.peers.clear(); }, ""},
      {"1024 peers", peerCount(1024), ""},
      {"1025 peers", peerCount(1025), kTooManyPeers},
      // peer identity
      {"duplicate key",
       [](NetworkDesired& d) {
         // The twin has its own allowed IP, leaving the key as what it shares with the first peer.
         auto twin = validPeer(1, "10.8.0.3/32");
         twin.persistent_keepalive_seconds = 601;  // the key is refused first
         d.peers.push_back(twin);
       },
       kPeer},
      {"key with spaces", firstPeer([](NetworkPeerDesired& p) { p.public_key = " " + keyOf(1) + " "; }), ""},
      // wg would be handed the line feed as part of the key
      {"key with line feed", firstPeer([](NetworkPeerDesired& p) { p.public_key = keyOf(1) + "\n"; }), kPeer},
      {"key 31 bytes", firstPeer([](NetworkPeerDesired& p) { p.public_key = base64Of(31, 1); }), kPeer},
      {"key 33 bytes", firstPeer([](NetworkPeerDesired& p) { p.public_key = base64Of(33, 1); }), kPeer},
      {"key all zero", firstPeer([](NetworkPeerDesired& p) { p.public_key = base64Of(32, 0); }), kPeer},
      {"key not base64", firstPeer([](NetworkPeerDesired& p) { p.public_key = "not a key"; }), kPeer},
      {"no allowed IPs", firstPeer([](NetworkPeerDesired& p) { p.allowed_ips.clear(); }), kPeer},
      {"path relay", firstPeer([](NetworkPeerDesired& p) { p.path = "relay"; }), ""},
      {"path empty", firstPeer([](NetworkPeerDesired& p) { p.path.clear(); }), ""},
      {"path capitalised", firstPeer([](NetworkPeerDesired& p) { p.path = "Direct"; }), kPeer},
      // keepalive
      {"keepalive 600", firstPeer([](NetworkPeerDesired& p) { p.persistent_keepalive_seconds = 600; }), ""},
      {"keepalive 601", firstPeer([](NetworkPeerDesired& p) { p.persistent_keepalive_seconds = 601; }), kKeepalive},
      {"keepalive -1", firstPeer([](NetworkPeerDesired& p) { p.persistent_keepalive_seconds = -1; }), kKeepalive},
      // endpoint
      {"no endpoint", endpoint(""), ""},
      {"IPv6 endpoint", endpoint("[fd00::1]:51820"), ""},
      {"host name endpoint", endpoint("relay.example:51820"), ""},
      {"endpoint without port", endpoint("203.0.113.7"), kEndpoint},
      {"endpoint port 0", endpoint("203.0.113.7:0"), kEndpoint},
      {"endpoint port 1", endpoint("203.0.113.7:1"), ""},
      {"endpoint port 65535", endpoint("203.0.113.7:65535"), ""},
      {"endpoint port 65536", endpoint("203.0.113.7:65536"), kEndpoint},
      {"endpoint empty host", endpoint(":51820"), kEndpoint},
      {"endpoint host with space", endpoint("relay example:51820"), kEndpoint},
      {"endpoint host with at sign", endpoint("user@relay.example:51820"), kEndpoint},
      {"endpoint host with slash", endpoint("relay.example/x:51820"), kEndpoint},
      {"endpoint unknown service", endpoint("relay.example:no-such-service"), kEndpoint},
      // the service lookup would read "domain" and answer 53
      {"endpoint service with NUL", endpoint(std::string("relay.example:domain\0x", 22)), kEndpoint},
      {"endpoint host with escape", endpoint("relay\x1b.example:51820"), kEndpoint},
      {"endpoint host with tab", endpoint("relay\t.example:51820"), kEndpoint},
      // endpoint candidates
      {"16 candidates", candidates(16, "198.51.100.4:51820"), ""},
      {"17 candidates counted first", candidates(17, "bad"), kTooManyCandidates},
      {"empty candidate", candidates(1, ""), kCandidate},
      {"candidate without port", candidates(1, "198.51.100.4"), kCandidate},
      {"candidate with NUL", candidates(1, std::string("198.51.100.4:51820\0", 19)), kCandidate},
      // allowed IPs
      {"allowed host route", allowed("10.8.1.5/32"), ""},
      {"allowed the whole domain", allowed("10.8.0.0/16"), ""},
      {"allowed default route", allowed("0.0.0.0/0"), kAllowed},
      {"allowed other subnet", allowed("10.9.0.0/16"), kAllowed},
      {"allowed wider than domain", allowed("10.8.0.0/15"), kAllowed},
      {"allowed IPv6", allowed("fd00::1/128"), kAllowed},
      {"allowed not a prefix", allowed("10.8.1.5"), kAllowed},
      {"allowed with NUL", allowed(std::string("10.8.1.5/32\0", 12)), kAllowed},
      {"address with NUL", [](NetworkDesired& d) { d.addresses = {std::string("10.8.0.1/16\0", 12)}; }, kAddress},
      {"cidr with NUL", subnet(std::string("10.8.0.0/16\0", 12), "10.8.0.1/16"), kCidr},
      // relay host routes
      {"relay host routes", firstPeer([](NetworkPeerDesired& p) { p.relay_host_routes = {"10.8.0.3/32"}; }), ""},
      {"relay host route with NUL",
       firstPeer([](NetworkPeerDesired& p) { p.relay_host_routes = {std::string("10.8.0.3/32\0", 12)}; }), kRelayRoute},
      {"relay host route with line feed",
       firstPeer([](NetworkPeerDesired& p) { p.relay_host_routes = {"10.8.0.3/32\n-x"}; }), kRelayRoute},
  };
}

// The checks inside the loop are non-fatal, so one failing case does not hide those after it; the
// case name in each message tells them apart.
TEST(ValidateDesired, AppliesEveryRuleInOrder) {
  for (const auto& c : ruleCases()) {
    // Built anew for each case, so that no edit carries over into the next.
    auto desired = validNetwork();
    c.change(desired);
    auto verdict = ValidateDesired(desired);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a successful verdict.
      EXPECT_TRUE(verdict) << c.name << ": " << verdict.error().message();
    } else {
      // An unexpected success has no error to read; "admitted" stands in for it and makes the
      // mismatch readable.
      EXPECT_EQ(verdict ? std::string("admitted") : verdict.error().message(), c.message) << c.name;
    }
  }
}

// Port names are resolved through the host's service database, which small systems may lack, so
// the test is skipped there instead of failing. The unknown name in the table needs no such guard,
// since it is refused either way.
TEST(ValidateDesired, EndpointPortMayBeAUDPServiceName) {
  if (::getservbyname("ntp", "udp") == nullptr) GTEST_SKIP() << "the service database has no udp/ntp entry";
  EXPECT_TRUE(validEndpoint("relay.example:ntp"));
  EXPECT_TRUE(validEndpoint("[fd00::1]:ntp"));
}

TEST(ValidateKey, RefusesWithOneMessage) {
  EXPECT_TRUE(ValidateKey(keyOf(7)));
  // White space around a key is accepted here, even a line feed. The peer rule is stricter and
  // refuses the line feed, because it tests the untrimmed key for control characters first.
  EXPECT_TRUE(ValidateKey("\t" + keyOf(7) + " \n"));
  // Thirty-two bytes encode to 44 characters, the last being padding, so cutting at 43 removes
  // just the "=" and the decoder has to insist on it.
  for (const std::string& bad : {std::string(), base64Of(32, 0), base64Of(31, 7), keyOf(7).substr(0, 43)}) {
    auto verdict = ValidateKey(bad);
    // Fatal, because the next line reads the error, which exists only after a refusal.
    ASSERT_FALSE(verdict) << bad;
    EXPECT_EQ(verdict.error().message(), "WireGuard key is invalid");
  }
}

}  // namespace
}  // namespace networkagent
