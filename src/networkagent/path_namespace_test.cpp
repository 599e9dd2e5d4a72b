// Direct paths and relay failover with real WireGuard (wireguard-go) between
// three namespaces: the agent's host H, a peer P it may reach directly, and
// a relay R. Every endpoint lives inside the test's own namespaces.
//
//   H 198.51.100.1 --- (P's end down) --- 198.51.100.2 P   first candidate: dead
//   H 192.0.2.1 ------------------------- 192.0.2.2 P      second candidate
//   H 203.0.113.1 ----------------------- 203.0.113.3 R
//
// The probe windows are shortened; the freshness limit is not, because
// WireGuard renews the handshake of a working path only every two minutes.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "networkagent/agent.h"
#include "networkagent/keys.h"
#include "networkagent/path_loop.h"
#include "networkagent/testing/netns.h"
#include "support/child_process.h"
#include "support/testsupport.h"

namespace networkagent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDeadEndpoint = "198.51.100.2:51820";
constexpr const char* kGoodEndpoint = "192.0.2.2:51820";

struct wireGuardEnd {
  std::unique_ptr<testing::networkNamespace> ns;
  std::string name;
  std::unique_ptr<testing::userspaceWireGuard> wireguard;
  keyPair keys;
};

class PathNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::namespaceTestsUnavailable()) GTEST_SKIP() << *reason;
    for (auto* end : {&h_, &p_, &r_}) {
      end->ns = std::make_unique<testing::networkNamespace>();
      ASSERT_TRUE(end->ns->ok());
    }
    auto dead = testing::linkNamespaces(*h_.ns, "198.51.100.1/24", *p_.ns, "198.51.100.2/24");
    auto good = testing::linkNamespaces(*h_.ns, "192.0.2.1/24", *p_.ns, "192.0.2.2/24");
    ASSERT_TRUE(dead && good && testing::linkNamespaces(*h_.ns, "203.0.113.1/24", *r_.ns, "203.0.113.3/24"));
    ASSERT_TRUE(p_.ns->exec({"ip", "link", "set", dead->endB, "down"}).status);
    goodLink_ = good->endA;
    for (auto* end : {&h_, &p_, &r_}) {
      end->name = testing::uniqueInterfaceName();
      end->wireguard = std::make_unique<testing::userspaceWireGuard>(*end->ns, end->name, dir_.path());
      ASSERT_TRUE(end->wireguard->ready());
    }

    std::string tools = dir_.file("tools");
    std::filesystem::create_directories(tools);
    hostSeams seams;
    seams.timing.probeWindow = 2s;
    seams.timing.exhaustionBackoff = 6s;
    seams.timing.stickyWindow = 3s;
    seams.timing.relayHoldDown = 5s;
    auto agent = New(h_.ns->wrappedTools(tools, tools + "/networks.json"), seams);
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);
  }

  void TearDown() override {
    loop_.reset();
    for (auto* end : {&h_, &p_, &r_}) {
      end->wireguard.reset();
      end->ns.reset();
    }
  }

  // P and R are configured by hand: P only answers (it has no endpoint for
  // H until H reaches it), R keeps its path to H alive.
  static void configureByHand(const wireGuardEnd& end, const keyPair& keys, const std::string& address,
                              const std::string& hostKey, const std::string& hostEndpoint) {
    auto keyFile = writePrivateKey(keys.privateKey);
    ASSERT_TRUE(keyFile);
    std::vector<std::string> set = {"wg", "set", end.name, "private-key", *keyFile, "listen-port", "51820",
                                    "peer", hostKey, "allowed-ips", "10.8.0.1/32", "persistent-keepalive", "1"};
    if (!hostEndpoint.empty()) set.insert(set.end(), {"endpoint", hostEndpoint});
    auto configured = end.ns->exec(set);
    std::filesystem::remove(*keyFile);
    ASSERT_TRUE(configured.status) << configured.output;
    ASSERT_TRUE(end.ns->exec({"ip", "address", "add", address, "dev", end.name}).status);
    ASSERT_TRUE(end.ns->exec({"ip", "link", "set", end.name, "up"}).status);
  }

  NetworkDesired hostNetwork() const {
    NetworkDesired d;
    d.network_domain_id = "nd-paths";
    d.generation = 1;
    d.interface_name = h_.name;
    d.addresses = {"10.8.0.1/16"};
    d.cidrs = {"10.8.0.0/16"};
    d.mtu = 1420;
    d.listen_port = 51820;
    d.role = "peer";
    d.desired_state = "present";
    d.primary_relay_attachment_id = "att-relay";
    d.relay_order = {"att-relay"};
    NetworkPeerDesired direct;
    direct.attachment_id = "att-peer";
    direct.public_key = p_.keys.publicKey;
    direct.allowed_ips = {"10.8.0.2/32"};
    direct.endpoint = kDeadEndpoint;
    direct.endpoint_candidates = {kGoodEndpoint};
    direct.path = "direct";
    direct.persistent_keepalive_seconds = 1;
    NetworkPeerDesired relay;
    relay.attachment_id = "att-relay";
    relay.public_key = r_.keys.publicKey;
    relay.allowed_ips = {"10.8.0.0/16", "10.8.0.3/32"};
    relay.relay_host_routes = {"10.8.0.3/32"};
    relay.endpoint = "203.0.113.3:51820";
    relay.path = "relay";
    relay.persistent_keepalive_seconds = 1;
    d.peers = {direct, relay};
    return d;
  }

  // What H's WireGuard holds for a peer: "allowed-ips" or "endpoints" text.
  std::string hostShows(const std::string& what, const std::string& key) const {
    std::string shown = h_.ns->output({"wg", "show", h_.name, what});
    for (auto line : base::splitLines(shown)) {
      auto fields = base::splitFields(line);
      if (!fields.empty() && fields[0] == key) {
        std::string rest;
        for (size_t i = 1; i < fields.size(); ++i) rest += (i > 1 ? " " : "") + std::string(fields[i]);
        return rest;
      }
    }
    return {};
  }

  std::optional<NetworkPeerPathObservation> reportedPath(const std::string& key) {
    auto observed = agent_->ObservationsWithContext(ctx_);
    if (observed.size() != 1) return std::nullopt;
    for (const auto& path : observed[0].peer_paths) {
      if (path.public_key == key) return path;
    }
    return std::nullopt;
  }

  bool reportedAs(const std::string& mode, const std::string& endpoint = {}) {
    auto path = reportedPath(p_.keys.publicKey);
    return path && path->mode == mode && (endpoint.empty() || path->endpoint == endpoint);
  }

  int64_t bytesSentTo(const std::string& key) const {
    // The fields point into this text: it must outlive them.
    const std::string shown = hostShows("transfer", key);
    auto fields = base::splitFields(shown);
    int64_t sent = 0;
    if (fields.size() == 2) sent = std::stoll(std::string(fields[1]));
    return sent;
  }

  // H up with the agent's network, P and R by hand, and the path loop running.
  void bringUp() {
    auto peerKeys = NewKeyPair();
    auto relayKeys = NewKeyPair();
    ASSERT_TRUE(peerKeys && relayKeys);
    p_.keys = *peerKeys;
    r_.keys = *relayKeys;
    desired_ = std::make_shared<const std::vector<NetworkDesired>>(std::vector<NetworkDesired>{hostNetwork()});
    ASSERT_TRUE(agent_->Reconcile(ctx_, *desired_));
    auto observed = agent_->ObservationsWithContext(ctx_);
    ASSERT_EQ(observed.size(), 1u);
    ASSERT_EQ(observed[0].status, "ready") << observed[0].last_error;
    std::string hostKey = agent_->PublicKeys().at("nd-paths");
    ASSERT_NO_FATAL_FAILURE(configureByHand(p_, p_.keys, "10.8.0.2/16", hostKey, ""));
    ASSERT_NO_FATAL_FAILURE(configureByHand(r_, r_.keys, "10.8.0.3/16", hostKey, "203.0.113.1:51820"));
    loop_ = std::make_unique<pathLoopStarter>();
    auto published = desired_;
    loop_->start(ctx_, agent_, 500ms, [published] { return published; });
  }

  testsupport::TempDir dir_;
  wireGuardEnd h_, p_, r_;
  std::string goodLink_;
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<const std::vector<NetworkDesired>> desired_;
  std::unique_ptr<pathLoopStarter> loop_;
  base::ContextPtr ctx_ = base::Context::background();
};

TEST_F(PathNamespaceTest, ProbingFindsTheDirectPathCuttingItMovesToTheRelayAndItComesBack) {
  ASSERT_NO_FATAL_FAILURE(bringUp());
  const std::string peerKey = p_.keys.publicKey;
  const std::string relayKey = r_.keys.publicKey;

  // The dead first candidate yields nothing; the second carries a handshake.
  ASSERT_TRUE(testsupport::eventually([&] { return reportedAs("direct", kGoodEndpoint); }, 90s))
      << "H's view of P: " << hostShows("endpoints", peerKey);
  auto direct = reportedPath(peerKey);
  EXPECT_EQ(direct->candidates_tried, 2);
  EXPECT_LE(direct->handshake_age_seconds, 150);
  // The report reads the handshake; the next pass gives the routes back.
  EXPECT_TRUE(testsupport::eventually([&] { return hostShows("allowed-ips", peerKey) == "10.8.0.2/32"; }, 30s))
      << hostShows("allowed-ips", peerKey);
  EXPECT_EQ(hostShows("endpoints", peerKey), kGoodEndpoint);
  EXPECT_EQ(hostShows("allowed-ips", relayKey), "10.8.0.0/16 10.8.0.3/32");
  ASSERT_TRUE(testsupport::eventually(
      [&] { return reportedPath(relayKey) && reportedPath(relayKey)->mode == "direct"; }, 30s));

  // Cut the direct link: once P's handshake is stale and no longer sticky,
  // its routes are withdrawn and its traffic follows the relay's subnet.
  ASSERT_TRUE(h_.ns->exec({"ip", "link", "set", goodLink_, "down"}).status);
  ASSERT_TRUE(testsupport::eventually([&] { return reportedAs("relay"); }, 200s))
      << "P reported as " << (reportedPath(peerKey) ? reportedPath(peerKey)->mode : "nothing");
  ASSERT_TRUE(testsupport::eventually([&] { return hostShows("allowed-ips", peerKey) == "(none)"; }, 30s))
      << hostShows("allowed-ips", peerKey);
  int64_t before = bytesSentTo(relayKey);
  ASSERT_TRUE(h_.ns->exec({"bash", "-c", "for i in 1 2 3 4; do head -c 1000 /dev/zero > /dev/udp/10.8.0.2/9; done"})
                  .status);
  EXPECT_TRUE(testsupport::eventually([&] { return bytesSentTo(relayKey) >= before + 4000; }, 10s))
      << "P's traffic did not go to the relay";

  // Restore it: the direct path comes back and stays on the working endpoint.
  ASSERT_TRUE(h_.ns->exec({"ip", "link", "set", goodLink_, "up"}).status);
  ASSERT_TRUE(testsupport::eventually([&] { return reportedAs("direct", kGoodEndpoint); }, 90s))
      << "H's view of P: " << hostShows("endpoints", peerKey);
  ASSERT_TRUE(testsupport::eventually([&] { return hostShows("allowed-ips", peerKey) == "10.8.0.2/32"; }, 30s));
  std::this_thread::sleep_for(3s);  // a few loop periods
  EXPECT_EQ(hostShows("endpoints", peerKey), kGoodEndpoint);
}

}  // namespace
}  // namespace networkagent
