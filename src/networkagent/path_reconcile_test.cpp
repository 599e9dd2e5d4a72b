// The adaptive pass with recorded tools on a fake clock: what it runs, what
// the interface holds afterwards, what it reports and which networks it
// touches.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <thread>

#include "networkagent/agent.h"
#include "networkagent/testing/clock.h"
#include "networkagent/testing/desired.h"
#include "networkagent/testing/fake_tools.h"
#include "networkagent/testing/fake_userspace.h"
#include "networkagent/wg_uapi.h"
#include "support/testsupport.h"

namespace networkagent {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::keyOf;
using testing::kStart;

const std::string kIF = "ondrelwgt1";
constexpr const char* kA = "203.0.113.7:51820";
constexpr const char* kB = "198.51.100.4:51820";


NetworkPeerDesired relay(unsigned char keyFill, std::string id, std::vector<std::string> allowed,
                         std::vector<std::string> hostRoutes) {
  auto peer = testing::validPeer(keyFill, "");
  peer.attachment_id = std::move(id);
  peer.allowed_ips = std::move(allowed);
  peer.relay_host_routes = std::move(hostRoutes);
  peer.path = "relay";
  peer.endpoint = "192.0.2.50:51820";
  return peer;
}

// A domain with a direct peer (key 1, endpoint A then candidate B), and
// relays A (key 2, primary, holding the subnet) and B (key 3).
NetworkDesired relayedNetwork(std::string domainId = "nd-1", std::string interfaceName = kIF) {
  auto desired = testing::validNetwork(std::move(domainId), std::move(interfaceName));
  desired.peers[0].endpoint = kA;
  desired.peers[0].endpoint_candidates = {kB};
  desired.primary_relay_attachment_id = "relay-a";
  desired.relay_order = {"relay-a", "relay-b"};
  desired.peers.push_back(relay(2, "relay-a", {"10.8.0.0/16", "10.8.0.3/32"}, {"10.8.0.3/32"}));
  desired.peers.push_back(relay(3, "relay-b", {"10.8.0.4/32"}, {"10.8.0.4/32"}));
  return desired;
}

class PathReconcileTest : public ::testing::Test {
 protected:
  std::unique_ptr<Agent> makeAgent(recordMap records = {}) {
    Config cfg;
    cfg.StatePath = dir_.file("networks.json");
    cfg.RuntimeDir = dir_.path();  // where a userspace WireGuard's socket would be
    hostSeams seams{tools_, [this] { return now_; }, 30s};
    seams.listInterfaces = [] {
      return base::Result<std::vector<hoststats::Interface>>(std::vector<hoststats::Interface>{
          {"eth0", 1500, {}, {"up", "running"}, {"192.0.2.10/24", "10.8.0.1/16"}}});
    };
    return std::make_unique<Agent>(normalizeConfig(cfg), std::move(records), std::move(seams));
  }

  // The record of a network applied as desired.
  static recordMap readyRecord(const NetworkDesired& desired) {
    record r;
    r.network_domain_id = desired.network_domain_id;
    r.interface_name = desired.interface_name;
    r.device_name = desired.interface_name;
    r.private_key = keyOf(40);
    r.public_key = keyOf(41);
    r.status = "ready";
    r.applied_generation = desired.generation;
    r.desired_digest = *desiredDigest(desired);
    r.listen_port = desired.listen_port;
    r.overlay_cidrs = desiredCIDRs(desired);
    return {{desired.network_domain_id, r}};
  }

  // The wg commands since the last look, and none of the reads.
  std::vector<std::string> wgSets() {
    std::vector<std::string> sets;
    for (const auto& line : tools_->calls()) {
      if (line.starts_with("wg set")) sets.push_back(line);
    }
    tools_->clear();
    return sets;
  }

  // The interface as an apply of relayedNetwork() leaves it.
  testing::fakeWireGuard& appliedInterface() {
    auto& wg = tools_->modelWireGuard();
    wg.addInterface(kIF);
    wg.peers(kIF) = {
        {keyOf(1), {kA, {"10.8.0.2/32"}, 25, 0}},
        {keyOf(2), {"192.0.2.50:51820", {"10.8.0.0/16", "10.8.0.3/32"}, 25, 0}},
        {keyOf(3), {"192.0.2.50:51820", {"10.8.0.4/32"}, 25, 0}},
    };
    return wg;
  }

  // Handshakes `seconds` after the start; absent keys keep theirs.
  void handshakes(const std::vector<std::pair<std::string, int64_t>>& entries) {
    for (const auto& [key, seconds] : entries) {
      tools_->wireGuard().setHandshake(kIF, key, seconds == kNever ? 0 : at(seconds).unixSeconds);
    }
  }

  testing::fakeWireGuard::peer held(unsigned char keyFill) { return tools_->wireGuard().peers(kIF).at(keyOf(keyFill)); }

  static constexpr int64_t kNever = INT64_MIN;

  testsupport::TempDir dir_;
  std::shared_ptr<testing::fakeTools> tools_ = std::make_shared<testing::fakeTools>();
  base::Time now_ = kStart;
  base::ContextPtr ctx_ = base::Context::background();
};

// One peer's clause of a wg set.
std::string peerClause(unsigned char keyFill, const std::string& allowed, const std::string& endpoint = "") {
  std::string clause = "peer " + keyOf(keyFill) + " allowed-ips " + allowed;
  if (!endpoint.empty()) clause += " endpoint " + endpoint;
  return clause + " persistent-keepalive 25";
}

// "wg set IF w1 w2 ..." back into its words after the interface: no word
// holds a space, and an empty one (no allowed IPs) shows as two in a row.
std::vector<std::string> wordsAfterInterface(const std::string& set) {
  std::vector<std::string> words;
  for (size_t begin = 0; begin <= set.size();) {
    size_t space = std::min(set.find(' ', begin), set.size());
    words.push_back(set.substr(begin, space - begin));
    begin = space + 1;
  }
  words.erase(words.begin(), words.begin() + 3);
  return words;
}

std::string setPeer(unsigned char keyFill, const std::string& allowed, const std::string& endpoint = "") {
  return "wg set " + kIF + " " + peerClause(keyFill, allowed, endpoint);
}

TEST_F(PathReconcileTest, DirectPeerLosesItsRoutesWhileStrandedAndGetsThemBackWithAPath) {
  auto agent = makeAgent(readyRecord(relayedNetwork()));
  auto desired = relayedNetwork();
  appliedInterface();
  struct step {
    int64_t now;
    int64_t handshakeA, handshakeDirect;
    std::vector<std::string> expectSets;
    std::string heldEndpoint, heldAllowed;  // the direct peer's afterwards
  };
  std::vector<step> steps = {
      {0, -1, kNever, {setPeer(1, "", kA)}, kA, ""},
      {12, 11, kNever, {setPeer(1, "", kB)}, kB, ""},
      // B answered: locked, routes back.
      {16, 11, 15, {setPeer(1, "10.8.0.2/32", kB)}, kB, "10.8.0.2/32"},
      // Still fresh at 150 s: the interface holds what is decided.
      {165, 160, 15, {}, kB, "10.8.0.2/32"},
      // Gone stale, within the sticky window of the last fresh decision at 165.
      {166, 160, 15, {setPeer(1, "10.8.0.2/32", kA)}, kA, "10.8.0.2/32"},
      {211, 160, 15, {setPeer(1, "", kB)}, kB, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.now) + " s");
    now_ = at(s.now);
    handshakes({{keyOf(2), s.handshakeA}, {keyOf(1), s.handshakeDirect}});
    tools_->clear();
    ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));
    EXPECT_EQ(wgSets(), s.expectSets);
    EXPECT_EQ(held(1).endpoint, s.heldEndpoint);
    EXPECT_EQ(held(1).allowedIPs, s.heldAllowed.empty() ? std::vector<std::string>{} : std::vector{s.heldAllowed});
  }
}

// While the prober points at B, the peer reaches us from A and WireGuard
// follows it: A, where the peer really answered, is handed back, not B.
TEST_F(PathReconcileTest, PeerInitiatedHandshakeKeepsTheEndpointWireGuardFound) {
  auto agent = makeAgent(readyRecord(relayedNetwork()));
  auto desired = relayedNetwork();
  appliedInterface();
  struct step {
    int64_t now;
    int64_t handshake;
    std::string roamedTo;  // where WireGuard followed the peer before the pass
    std::vector<std::string> expectSets;
  };
  std::vector<step> steps = {
      {0, kNever, "", {setPeer(1, "", kA)}},
      {12, kNever, "", {setPeer(1, "", kB)}},
      {14, 13, kA, {setPeer(1, "10.8.0.2/32", kA)}},
      {18, 13, "", {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.now) + " s");
    now_ = at(s.now);
    handshakes({{keyOf(1), s.handshake}});
    if (!s.roamedTo.empty()) tools_->wireGuard().peers(kIF).at(keyOf(1)).endpoint = s.roamedTo;
    tools_->clear();
    ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));
    EXPECT_EQ(wgSets(), s.expectSets);
  }
  EXPECT_EQ(held(1).endpoint, kA);
  auto paths = agent->peerPaths(ctx_, kIF);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].candidates_tried, 1) << "the candidate that carries the path";
}

// Three probing peers, brought to what the pass decides; then the interface
// is changed behind the agent's back and one more pass runs at the same time.
TEST_F(PathReconcileTest, PassWritesOnlyWhatDiffersFromTheInterfaceInOneCommand) {
  auto desired = relayedNetwork();
  auto v6 = testing::validPeer(4, "10.8.0.5/32");
  v6.endpoint = "[2001:DB8::7]:51820";  // wg prints it in lower case
  auto fresh = testing::validPeer(5, "10.8.0.9/32");
  fresh.allowed_ips = {"10.8.0.9/32", "10.8.0.6/31"};  // wg prints them sorted and masked
  desired.peers.push_back(v6);
  desired.peers.push_back(fresh);
  using held_t = testing::fakeWireGuard::peerMap;
  struct row {
    std::string name;
    std::function<void(held_t&)> change;
    std::vector<std::string> expectSets;
  };
  const std::string v6Printed = "[2001:db8::7]:51820";
  std::vector<row> rows = {
      {"nothing changed: no write", [](held_t&) {}, {}},
      {"one peer changed: one write naming only it",
       [&](held_t& peers) { peers[keyOf(4)].allowedIPs = {"10.8.0.5/32"}; },
       {"wg set " + kIF + " " + peerClause(4, "", "[2001:DB8::7]:51820")}},
      {"several peers changed: one write naming each",
       [&](held_t& peers) {
         peers[keyOf(1)].endpoint = kB;
         peers[keyOf(5)].allowedIPs = {"10.8.0.9/32"};
         peers[keyOf(2)].allowedIPs = {"10.8.0.3/32"};
       },
       {"wg set " + kIF + " peer " + keyOf(2) + " allowed-ips 10.8.0.0/16,10.8.0.3/32 persistent-keepalive 25 " +
        peerClause(1, "", kA) + " " + peerClause(5, "10.8.0.9/32,10.8.0.6/31")}},
      {"a peer missing from the interface is written",
       [&](held_t& peers) { peers.erase(keyOf(4)); },
       {"wg set " + kIF + " " + peerClause(4, "", "[2001:DB8::7]:51820")}},
      {"a keepalive switched off is written",
       [&](held_t& peers) { peers[keyOf(1)].keepaliveSeconds = 0; },
       {"wg set " + kIF + " " + peerClause(1, "", kA)}},
  };
  // The same passes through wg, and through a userspace WireGuard's socket.
  for (bool overSocket : {false, true}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name + (overSocket ? " (control socket)" : " (wg)"));
      tools_ = std::make_shared<testing::fakeTools>();
      auto agent = makeAgent(readyRecord(desired));
      auto& model = appliedInterface();
      std::optional<testing::fakeUserspaceWireGuard> userspace;
      if (overSocket) {
        ASSERT_TRUE(userspace.emplace(model, dir_.path(), kIF).listening());
      }
      now_ = at(0);
      handshakes({{keyOf(5), -1}});
      ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));
      held_t settled = tools_->wireGuard().peers(kIF);
      ASSERT_EQ(settled.at(keyOf(4)).endpoint, v6Printed);

      r.change(tools_->wireGuard().peers(kIF));
      now_ = at(1);
      tools_->clear();
      if (userspace) userspace->clear();
      ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));
      if (overSocket) {
        EXPECT_EQ(tools_->calls(), std::vector<std::string>{}) << "no program started";
        std::vector<std::string> expected = {"get=1\n\n"};
        for (const auto& set : r.expectSets) expected.push_back(*userspaceSetRequest(wordsAfterInterface(set)));
        EXPECT_EQ(userspace->requests(), expected) << "one read, then one write naming only what changed";
      } else {
        EXPECT_EQ(tools_->calls().front(), "wg show all dump") << "one read";
        EXPECT_EQ(wgSets(), r.expectSets);
      }
      EXPECT_EQ(tools_->wireGuard().peers(kIF), settled) << "the interface holds what the pass decided";
    }
  }
}

TEST_F(PathReconcileTest, HostNameEndpointIsAlwaysWritten) {
  auto desired = relayedNetwork();
  desired.peers[0].endpoint = "peer.example:51820";
  desired.peers[0].endpoint_candidates = {};
  auto agent = makeAgent(readyRecord(desired));
  appliedInterface();
  for (int64_t second : {0, 1}) {
    now_ = at(second);
    tools_->clear();
    ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));
    EXPECT_EQ(wgSets(), std::vector<std::string>{setPeer(1, "", "peer.example:51820")})
        << "wg prints the address it resolved, never the name";
  }
}

TEST_F(PathReconcileTest, SteadyNetworksCostOneReadPerPass) {
  std::vector<NetworkDesired> desired;
  recordMap records;
  auto& wg = appliedInterface();
  for (int n = 1; n <= 3; ++n) {
    std::string name = kIF.substr(0, kIF.size() - 1) + std::to_string(n);
    desired.push_back(relayedNetwork("nd-" + std::to_string(n), name));
    records.merge(readyRecord(desired.back()));
    wg.addInterface(name);
    wg.peers(name) = wg.peers(kIF);
  }
  auto agent = makeAgent(records);
  ASSERT_TRUE(agent->ReconcilePaths(ctx_, desired));
  for (int64_t second : {1, 4, 8}) {
    now_ = at(second);
    tools_->clear();
    ASSERT_TRUE(agent->ReconcilePaths(ctx_, desired));
    EXPECT_EQ(tools_->calls(), std::vector<std::string>{"wg show all dump"});
  }
}

// Relay A is primary: desired allowed IPs give it the subnet, B only its host route.
TEST_F(PathReconcileTest, SubnetsFollowTheActiveRelayAsTheInterfaceHoldsThem) {
  auto agent = makeAgent(readyRecord(relayedNetwork()));
  auto desired = relayedNetwork();
  desired.peers.erase(desired.peers.begin());  // relays only
  appliedInterface().peers(kIF).erase(keyOf(1));
  auto both = [&](const std::string& a, const std::string& b) {
    return std::vector<std::string>{"wg set " + kIF + " " + peerClause(2, a) + " " + peerClause(3, b)};
  };
  struct step {
    int64_t now;
    int64_t handshakeA, handshakeB;
    std::vector<std::string> expectSets;
    std::vector<std::string> heldA, heldB;  // afterwards
  };
  const std::vector<std::string> subnetA = {"10.8.0.0/16", "10.8.0.3/32"}, hostA = {"10.8.0.3/32"};
  const std::vector<std::string> subnetB = {"10.8.0.0/16", "10.8.0.4/32"}, hostB = {"10.8.0.4/32"};
  std::vector<step> steps = {
      {0, -1, -1, {}, subnetA, hostB},
      // A silent for more than 150 s, B fresh: the subnet moves to B.
      {200, 0, 190, both("10.8.0.3/32", "10.8.0.0/16,10.8.0.4/32"), hostA, subnetB},
      // A back 30 s after the switch: held down; the interface already agrees.
      {230, 225, 225, {}, hostA, subnetB},
      // 60 s after the switch: back to A. A's desired state already names the
      // subnet, but the interface still routes it to B: both are rewritten.
      {260, 255, 255, both("10.8.0.0/16,10.8.0.3/32", "10.8.0.4/32"), subnetA, hostB},
      // Then B fails: the subnet is with A already.
      {500, 495, 255, {}, subnetA, hostB},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.now) + " s");
    now_ = at(s.now);
    handshakes({{keyOf(2), s.handshakeA}, {keyOf(3), s.handshakeB}});
    tools_->clear();
    ASSERT_TRUE(agent->reconcileAdaptivePeerPaths(ctx_, kIF, desired));
    EXPECT_EQ(wgSets(), s.expectSets);
    EXPECT_EQ(held(2).allowedIPs, s.heldA);
    EXPECT_EQ(held(3).allowedIPs, s.heldB);
  }
  auto events = agent->relays().drainEventsByDomain("nd-1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Reason, "primary_unhealthy");
  EXPECT_TRUE(events[0].At.equal(at(200)));
  EXPECT_EQ(events[1].Reason, "primary_recovered");
  EXPECT_EQ(events[1].FromID, "relay-b");
  EXPECT_EQ(events[1].ToID, "relay-a");
}

TEST_F(PathReconcileTest, UnreadableInterfaceIsJudgedByTheDesiredState) {
  auto agent = makeAgent(readyRecord(relayedNetwork()));
  auto desired = relayedNetwork();
  tools_->answer("wg show", 1, "Unable to access interface");
  ASSERT_TRUE(agent->reconcileAdaptivePeerPaths(ctx_, kIF, desired));
  EXPECT_EQ(wgSets(), std::vector<std::string>{setPeer(1, "", kA)})
      << "relays' desired allowed IPs equal their routes; the direct peer is written";

  desired.peers[1].allowed_ips = {"10.8.0.3/32", "10.8.0.0/16"};  // same set, not sorted
  ASSERT_TRUE(agent->reconcileAdaptivePeerPaths(ctx_, kIF, desired));
  EXPECT_EQ(wgSets(), std::vector<std::string>{"wg set " + kIF + " " + peerClause(2, "10.8.0.0/16,10.8.0.3/32") +
                                               " " + peerClause(1, "", kA)});
}

TEST_F(PathReconcileTest, PeerPathsReportModesAgesAndCandidates) {
  auto desired = relayedNetwork();
  auto sticky = testing::validPeer(4, "10.8.0.5/32");
  sticky.endpoint = kB;
  desired.peers.push_back(sticky);
  auto agent = makeAgent(readyRecord(desired));
  appliedInterface();
  // Peer 4 had a fresh handshake at 0; 30 s later it is stale but sticky.
  now_ = at(0);
  handshakes({{keyOf(4), -10}});
  ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));

  now_ = at(30);
  handshakes({{keyOf(1), -200}, {keyOf(2), 20}, {keyOf(3), kNever}, {keyOf(4), -130}});
  tools_->wireGuard().peers(kIF)[keyOf(4)].endpoint.clear();
  auto paths = agent->peerPaths(ctx_, kIF);
  ASSERT_EQ(paths.size(), 3u) << "peers without a handshake are left out";
  EXPECT_EQ(paths[0].public_key, keyOf(1));
  EXPECT_EQ(paths[0].mode, "relay");
  EXPECT_EQ(paths[0].endpoint, kA);
  EXPECT_EQ(paths[0].handshake_age_seconds, 230);
  EXPECT_EQ(paths[0].candidates_tried, 1);
  EXPECT_EQ(paths[1].public_key, keyOf(2));
  EXPECT_EQ(paths[1].mode, "direct");
  EXPECT_EQ(paths[1].handshake_age_seconds, 10);
  EXPECT_EQ(paths[1].candidates_tried, 0) << "relays are not probed";
  EXPECT_EQ(paths[2].public_key, keyOf(4));
  EXPECT_EQ(paths[2].mode, "unreachable") << "sticky";
  EXPECT_EQ(paths[2].endpoint, "");

  // With no working path at all, a stranded peer is unreachable.
  handshakes({{keyOf(2), kNever}, {keyOf(4), kNever}});
  paths = agent->peerPaths(ctx_, kIF);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].mode, "unreachable");
}

TEST_F(PathReconcileTest, ObservationsCarryPathsFailoversOnceAndLocalEndpoints) {
  auto records = readyRecord(relayedNetwork());
  auto deleted = readyRecord(relayedNetwork("nd-2", "ondrelwgt2")).at("nd-2");
  deleted.status = "deleted";
  records["nd-2"] = deleted;
  auto agent = makeAgent(records);
  auto desired = relayedNetwork();
  appliedInterface();
  handshakes({{keyOf(2), -1}, {keyOf(3), -1}});
  ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));
  now_ = at(200);
  handshakes({{keyOf(2), kNever}, {keyOf(3), 190}});
  ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));

  auto observed = agent->ObservationsWithContext(ctx_);
  ASSERT_EQ(observed.size(), 2u);
  const auto& o = observed[0];
  ASSERT_EQ(o.relay_failovers.size(), 1u);
  EXPECT_EQ(o.relay_failovers[0].from_relay_attachment_id, "relay-a");
  EXPECT_EQ(o.relay_failovers[0].to_relay_attachment_id, "relay-b");
  EXPECT_EQ(o.relay_failovers[0].reason, "primary_unhealthy");
  EXPECT_TRUE(o.relay_failovers[0].at.equal(at(200)));
  EXPECT_EQ(o.local_endpoints, std::vector<std::string>{"192.0.2.10:51820"}) << "the overlay address is left out";
  ASSERT_EQ(o.peer_paths.size(), 1u);
  EXPECT_EQ(o.peer_paths[0].mode, "direct");
  EXPECT_TRUE(observed[1].local_endpoints.empty() && observed[1].peer_paths.empty()) << "deleted";

  EXPECT_TRUE(agent->ObservationsWithContext(ctx_)[0].relay_failovers.empty()) << "handed over once";
}

TEST_F(PathReconcileTest, OnlyReadyNetworksWithAdaptivePathsAreTouched) {
  auto plain = testing::validNetwork("nd-3", "ondrelwgt3");  // no primary relay
  auto newer = relayedNetwork("nd-5", "ondrelwgt5");
  auto stale = relayedNetwork("nd-6", "ondrelwgt6");
  auto records = readyRecord(relayedNetwork());
  auto failed = readyRecord(relayedNetwork("nd-2", "ondrelwgt2")).at("nd-2");
  failed.status = "failed";
  records["nd-2"] = failed;
  records["nd-3"] = readyRecord(plain).at("nd-3");
  records["nd-5"] = readyRecord(newer).at("nd-5");
  records["nd-6"] = readyRecord(stale).at("nd-6");
  auto agent = makeAgent(records);

  newer.generation = 2;  // published, not applied yet
  stale.peers[0].allowed_ips = {"0.0.0.0/0"};  // refused or stale: never applied
  std::vector<NetworkDesired> desired = {relayedNetwork("nd-2", "ondrelwgt2"), plain,
                                         relayedNetwork("nd-4", "ondrelwgt4"), newer, stale, relayedNetwork()};
  ASSERT_TRUE(agent->ReconcilePaths(ctx_, desired));
  for (const auto& line : tools_->calls()) {
    if (line == "wg show all dump") continue;
    EXPECT_NE(line.find(" " + kIF + " "), std::string::npos) << "only nd-1 is adapted: " << line;
  }

  // The first failure ends the pass.
  tools_->clear();
  tools_->answer("wg set " + kIF, 1, "Unable to modify interface: Protocol not supported");
  desired = {relayedNetwork(), relayedNetwork("nd-3", "ondrelwgt3")};
  records = readyRecord(relayedNetwork());
  records["nd-3"] = readyRecord(relayedNetwork("nd-3", "ondrelwgt3")).at("nd-3");
  agent = makeAgent(records);
  auto failedPass = agent->ReconcilePaths(ctx_, desired);
  ASSERT_FALSE(failedPass);
  EXPECT_TRUE(failedPass.error().message().starts_with("wg set " + kIF + " peer ")) << failedPass.error().message();
  for (const auto& line : tools_->calls()) EXPECT_EQ(line.find("ondrelwgt3"), std::string::npos) << line;

  auto stopped = base::Context::withCancel(ctx_);
  stopped->cancel();
  EXPECT_TRUE(base::isCancelled(agent->ReconcilePaths(stopped, desired).error()));
}

TEST_F(PathReconcileTest, UnchangedNetworkRunsTheAdaptivePassAndRecordsItsFailure) {
  auto agent = makeAgent();
  ASSERT_TRUE(agent->Reconcile(ctx_, {relayedNetwork()}));
  tools_->clear();
  now_ = at(12);
  ASSERT_TRUE(agent->Reconcile(ctx_, {relayedNetwork()}));
  EXPECT_EQ(wgSets(), std::vector<std::string>{setPeer(1, "", kB)});

  tools_->answer("wg set", 1, "Unable to modify interface");
  ASSERT_TRUE(agent->Reconcile(ctx_, {relayedNetwork()}));
  auto records = loadLedger(dir_.file("networks.json"));
  ASSERT_TRUE(records);
  const record& r = records->at("nd-1");
  EXPECT_EQ(r.status, "failed");
  EXPECT_TRUE(r.last_error.starts_with("wg set " + kIF + " peer " + keyOf(1))) << r.last_error;
  EXPECT_EQ(r.applied_generation, 1);
}

TEST_F(PathReconcileTest, PassThatReadBeforeASyncRemovedAPeerLeavesThePeerOut) {
  auto before = relayedNetwork();
  auto agent = makeAgent(readyRecord(before));
  auto after = before;
  after.generation = 2;
  after.peers.erase(after.peers.begin());  // the direct peer (key 1) leaves
  appliedInterface().peers(kIF).at(keyOf(1)).allowedIPs = {"10.8.0.7/32"};  // the pass would write it

  // The path loop has judged the network applied and reads the interface;
  // the sync that removes the peer runs while that read is held.
  tools_->holdFirst("wg show all dump");
  std::thread pathLoop([&] { EXPECT_TRUE(agent->ReconcilePaths(ctx_, {before})); });
  tools_->waitUntilHeld();
  ASSERT_TRUE(agent->Reconcile(ctx_, {after}));
  tools_->release();
  pathLoop.join();

  EXPECT_FALSE(tools_->wireGuard().peers(kIF).contains(keyOf(1))) << "re-added";
  auto calls = tools_->calls();
  auto removed = std::find(calls.begin(), calls.end(), "wg set " + kIF + " peer " + keyOf(1) + " remove");
  ASSERT_NE(removed, calls.end());
  for (auto later = removed + 1; later != calls.end(); ++later) {
    EXPECT_EQ(later->find("peer " + keyOf(1)), std::string::npos) << "re-added: " << *later;
  }
}

// The reading is taken outside the interface's lock. A sync's step on the
// interface in between makes the pass read it again, so that what it leaves
// out is judged by what the interface holds, not by what it held.
TEST_F(PathReconcileTest, PassThatReadBeforeASyncReappliedTheNetworkJudgesItsWritesByWhatTheInterfaceHoldsNow) {
  auto desired = relayedNetwork();
  desired.peers.erase(desired.peers.begin());  // relays only
  auto agent = makeAgent(readyRecord(desired));
  appliedInterface().peers(kIF).erase(keyOf(1));
  const std::vector<std::string> subnetA = {"10.8.0.0/16", "10.8.0.3/32"}, hostA = {"10.8.0.3/32"};
  const std::vector<std::string> subnetB = {"10.8.0.0/16", "10.8.0.4/32"};
  handshakes({{keyOf(2), -1}, {keyOf(3), -1}});
  ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));
  now_ = at(200);
  handshakes({{keyOf(2), 0}, {keyOf(3), 190}});
  ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));
  ASSERT_EQ(held(3).allowedIPs, subnetB) << "the subnet has moved to relay B";

  // While the pass's reading is held, a refused newer state fails the
  // network and the next sync applies it again in full, giving the relays
  // their desired allowed IPs.
  auto refused = desired;
  refused.generation = 2;
  refused.peers[0].allowed_ips = {"0.0.0.0/0"};
  now_ = at(210);
  tools_->holdFirst("wg show all dump");
  std::thread pathLoop([&] { EXPECT_TRUE(agent->ReconcilePaths(ctx_, {desired})); });
  tools_->waitUntilHeld();
  ASSERT_TRUE(agent->Reconcile(ctx_, {refused}));
  ASSERT_TRUE(agent->Reconcile(ctx_, {desired}));
  ASSERT_EQ(held(2).allowedIPs, subnetA);
  tools_->release();
  pathLoop.join();

  EXPECT_EQ(held(2).allowedIPs, hostA);
  EXPECT_EQ(held(3).allowedIPs, subnetB);
}

}  // namespace
}  // namespace networkagent
