// The adaptive pass with recorded tools on a fake clock: what it runs, what
// it reports and which networks it touches.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "networkagent/agent.h"
#include "networkagent/testing/desired.h"
#include "networkagent/testing/fake_tools.h"
#include "support/testsupport.h"

namespace networkagent {
namespace {

using namespace std::chrono_literals;
using testing::keyOf;

const base::Time kStart = base::Time::fromUnixNanos(1'700'000'000'000'000'000);
const std::string kIF = "ondrelwgt1";
constexpr const char* kA = "203.0.113.7:51820";
constexpr const char* kB = "198.51.100.4:51820";

base::Time at(int64_t seconds) { return kStart.add(std::chrono::seconds(seconds)); }

// "KEY SECONDS" lines for `wg show IF latest-handshakes`.
std::string handshakesAt(const std::vector<std::pair<std::string, int64_t>>& entries) {
  std::string text;
  for (const auto& [key, seconds] : entries) text += key + "\t" + std::to_string(at(seconds).unixSeconds) + "\n";
  return text;
}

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

  void show(const std::string& what, const std::string& output) {
    tools_->forget("wg show " + kIF + " " + what);
    tools_->answer("wg show " + kIF + " " + what, 0, output);
  }

  testsupport::TempDir dir_;
  std::shared_ptr<testing::fakeTools> tools_ = std::make_shared<testing::fakeTools>();
  base::Time now_ = kStart;
  base::ContextPtr ctx_ = base::Context::background();
};

std::string setPeer(unsigned char keyFill, const std::string& allowed, const std::string& endpoint = "") {
  std::string line = "wg set " + kIF + " peer " + keyOf(keyFill) + " allowed-ips " + allowed;
  if (!endpoint.empty()) line += " endpoint " + endpoint;
  return line + " persistent-keepalive 25";
}

TEST_F(PathReconcileTest, DirectPeerLosesItsRoutesWhileStrandedAndGetsThemBackWithAPath) {
  auto agent = makeAgent(readyRecord(relayedNetwork()));
  auto desired = relayedNetwork();
  struct step {
    int64_t now;
    std::string handshakes;
    std::string endpoints;
    std::vector<std::string> expectSets;
  };
  std::string relayA = keyOf(2), relayB = keyOf(3), direct = keyOf(1);
  std::vector<step> steps = {
      {0, handshakesAt({{relayA, -1}}), "", {setPeer(1, "", kA)}},
      {12, handshakesAt({{relayA, 11}}), "", {setPeer(1, "", kB)}},
      // B answered: locked, routes back.
      {16, handshakesAt({{relayA, 11}, {direct, 15}}), direct + "\t" + kB + "\n", {setPeer(1, "10.8.0.2/32", kB)}},
      // Gone stale, within the sticky window of the last fresh decision at 165.
      {165, handshakesAt({{relayA, 160}, {direct, 15}}), direct + "\t" + kB + "\n", {setPeer(1, "10.8.0.2/32", kB)}},
      {166, handshakesAt({{relayA, 160}, {direct, 15}}), "", {setPeer(1, "10.8.0.2/32", kA)}},
      {211, handshakesAt({{relayA, 160}, {direct, 15}}), "", {setPeer(1, "", kB)}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.now) + " s");
    now_ = at(s.now);
    show("latest-handshakes", s.handshakes);
    show("endpoints", s.endpoints);
    tools_->clear();
    ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));
    EXPECT_EQ(wgSets(), s.expectSets);
  }
}

// While the prober points at B, the peer reaches us from A and WireGuard
// follows it: A, where the peer really answered, is handed back, not B.
TEST_F(PathReconcileTest, PeerInitiatedHandshakeKeepsTheEndpointWireGuardFound) {
  auto agent = makeAgent(readyRecord(relayedNetwork()));
  auto desired = relayedNetwork();
  std::string direct = keyOf(1);
  struct step {
    int64_t now;
    std::string handshakes;
    std::string endpoints;
    std::vector<std::string> expectSets;
  };
  std::vector<step> steps = {
      {0, "", "", {setPeer(1, "", kA)}},
      {12, "", "", {setPeer(1, "", kB)}},
      {14, handshakesAt({{direct, 13}}), direct + "\t" + kA + "\n", {setPeer(1, "10.8.0.2/32", kA)}},
      {18, handshakesAt({{direct, 13}}), direct + "\t" + kA + "\n", {setPeer(1, "10.8.0.2/32", kA)}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.now) + " s");
    now_ = at(s.now);
    show("latest-handshakes", s.handshakes);
    show("endpoints", s.endpoints);
    tools_->clear();
    ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));
    EXPECT_EQ(wgSets(), s.expectSets);
  }
  auto paths = agent->peerPaths(ctx_, kIF);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].candidates_tried, 1) << "the candidate that carries the path";
}

TEST_F(PathReconcileTest, EndpointsAreReadOnlyWhenSomePathWorks) {
  auto agent = makeAgent(readyRecord(relayedNetwork()));
  ASSERT_TRUE(agent->ReconcilePaths(ctx_, {relayedNetwork()}));
  for (const auto& line : tools_->calls()) EXPECT_NE(line, "wg show " + kIF + " endpoints");
  tools_->clear();
  show("latest-handshakes", handshakesAt({{keyOf(2), -3}}));
  ASSERT_TRUE(agent->ReconcilePaths(ctx_, {relayedNetwork()}));
  auto calls = tools_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "wg show " + kIF + " endpoints"), calls.end());
}

// Relay A is primary: desired allowed IPs give it the subnet, B only its host route.
TEST_F(PathReconcileTest, SubnetsFollowTheActiveRelayAsTheInterfaceHoldsThem) {
  auto agent = makeAgent(readyRecord(relayedNetwork()));
  auto desired = relayedNetwork();
  desired.peers.erase(desired.peers.begin());  // relays only
  std::string relayA = keyOf(2), relayB = keyOf(3);
  auto holds = [&](const std::string& a, const std::string& b) {
    return relayA + "\t" + a + "\n" + relayB + "\t" + b + "\n";
  };
  struct step {
    int64_t now;
    int64_t handshakeA, handshakeB;
    std::string held;  // `wg show allowed-ips`; empty: the command fails
    std::vector<std::string> expectSets;
  };
  std::vector<step> steps = {
      {0, -1, -1, holds("10.8.0.0/16 10.8.0.3/32", "10.8.0.4/32"), {}},
      // A silent for more than 150 s, B fresh: the subnet moves to B.
      {200, 0, 190, holds("10.8.0.0/16 10.8.0.3/32", "10.8.0.4/32"),
       {setPeer(2, "10.8.0.3/32"), setPeer(3, "10.8.0.0/16,10.8.0.4/32")}},
      // A back 30 s after the switch: held down; the interface already agrees.
      {230, 225, 225, holds("10.8.0.3/32", "10.8.0.0/16 10.8.0.4/32"), {}},
      // 60 s after the switch: back to A. A's desired state already names the
      // subnet, but the interface still routes it to B: both are rewritten.
      {260, 255, 255, holds("10.8.0.3/32", "10.8.0.0/16 10.8.0.4/32"),
       {setPeer(2, "10.8.0.0/16,10.8.0.3/32"), setPeer(3, "10.8.0.4/32")}},
      // Then B fails: the subnet is with A already.
      {500, 495, 255, holds("10.8.0.0/16 10.8.0.3/32", "10.8.0.4/32"), {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.now) + " s");
    now_ = at(s.now);
    show("latest-handshakes", handshakesAt({{relayA, s.handshakeA}, {relayB, s.handshakeB}}));
    show("allowed-ips", s.held);
    tools_->clear();
    ASSERT_TRUE(agent->reconcileAdaptivePeerPaths(ctx_, kIF, desired));
    EXPECT_EQ(wgSets(), s.expectSets);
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
  desired.peers.erase(desired.peers.begin());
  tools_->answer("wg show " + kIF + " allowed-ips", 1, "Unable to access interface");
  show("latest-handshakes", handshakesAt({{keyOf(2), -1}, {keyOf(3), -1}}));
  ASSERT_TRUE(agent->reconcileAdaptivePeerPaths(ctx_, kIF, desired));
  EXPECT_TRUE(wgSets().empty()) << "desired allowed IPs equal the routes";

  desired.peers[0].allowed_ips = {"10.8.0.3/32", "10.8.0.0/16"};  // same set, not sorted
  ASSERT_TRUE(agent->reconcileAdaptivePeerPaths(ctx_, kIF, desired));
  EXPECT_EQ(wgSets(), std::vector<std::string>{setPeer(2, "10.8.0.0/16,10.8.0.3/32")});
}

TEST_F(PathReconcileTest, PeerPathsReportModesAgesAndCandidates) {
  auto desired = relayedNetwork();
  auto sticky = testing::validPeer(4, "10.8.0.5/32");
  sticky.endpoint = kB;
  desired.peers.push_back(sticky);
  auto agent = makeAgent(readyRecord(desired));
  // Peer 4 had a fresh handshake at 0; 30 s later it is stale but sticky.
  now_ = at(0);
  show("latest-handshakes", handshakesAt({{keyOf(4), -10}}));
  ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));

  now_ = at(30);
  show("latest-handshakes", handshakesAt({{keyOf(1), -200}, {keyOf(2), 20}, {keyOf(4), -130}}));
  show("endpoints", keyOf(2) + "\t192.0.2.50:51820\n" + keyOf(1) + "\t" + kA + "\n");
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
  show("latest-handshakes", handshakesAt({{keyOf(1), -200}}));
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
  show("latest-handshakes", handshakesAt({{keyOf(2), -1}, {keyOf(3), -1}}));
  ASSERT_TRUE(agent->ReconcilePaths(ctx_, {desired}));
  now_ = at(200);
  show("latest-handshakes", handshakesAt({{keyOf(3), 190}}));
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
  show("peers", keyOf(1) + "\n" + keyOf(2) + "\n" + keyOf(3) + "\n");
  show("latest-handshakes", "");

  // The path loop has judged the network applied and reads the interface;
  // the sync that removes the peer runs while that read is held.
  tools_->holdFirst("wg show " + kIF + " latest-handshakes");
  std::thread pathLoop([&] { EXPECT_TRUE(agent->ReconcilePaths(ctx_, {before})); });
  tools_->waitUntilHeld();
  ASSERT_TRUE(agent->Reconcile(ctx_, {after}));
  tools_->release();
  pathLoop.join();

  auto calls = tools_->calls();
  auto removed = std::find(calls.begin(), calls.end(), "wg set " + kIF + " peer " + keyOf(1) + " remove");
  ASSERT_NE(removed, calls.end());
  for (auto later = removed + 1; later != calls.end(); ++later) {
    EXPECT_FALSE(later->starts_with("wg set " + kIF + " peer " + keyOf(1) + " ")) << "re-added: " << *later;
  }
}

}  // namespace
}  // namespace networkagent
