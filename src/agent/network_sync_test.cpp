/*
 * Tests the network sync against a local HTTPS server standing in for the Manager, and the path
 * pass that brings peer paths into the status file. The first fixture sets the server's answer,
 * runs synchronizeNetworks and inspects the request sent and the list published. The second skips
 * the Manager: it builds an agent whose network is already applied, with fake tools and a clock
 * the test moves, and runs single passes. The published list belongs to the process and outlives
 * each test, so the tests sync a list of their own before they inspect it.
 */
#include "agent/network_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "networkagent/path_loop.h"
#include "networkagent/testing/desired.h"
#include "networkagent/testing/fake_tools.h"
#include "support/https_server.h"
#include "support/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A Manager whose network-sync answer the test sets, keeping what it was sent.
class NetworkSyncTest : public ::testing::Test {
 protected:
  NetworkSyncTest()
      : manager_({}, [this](const testsupport::HttpRequest& request) {
          // The server may call this from another thread, so requests_ and reply_ are touched
          // under mu_ here and in the accessors below.
          std::lock_guard lock(mu_);
          requests_.push_back(request);
          return reply_;
        }) {
    cfg_.Manager = manager_.url("");
    cfg_.Heartbeat = 1s;
    state_.server_id = "srv-1";
    state_.connection_token = "tok-1";
  }

  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    reply_ = testsupport::HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }

  testsupport::HttpRequest lastRequest() {
    std::lock_guard lock(mu_);
    // Needs at least one request to have arrived, since back() on an empty vector is undefined.
    return requests_.back();
  }

  std::unique_ptr<networkagent::Agent> makeAgent(const std::string& statePath) {
    networkagent::Config settings;
    settings.StatePath = statePath;
    networkagent::hostSeams seams{tools_, nullptr, 30s};
    seams.listInterfaces = [] {
      return base::Result<std::vector<hoststats::Interface>>(std::vector<hoststats::Interface>{
          {"eth0", 1500, {}, {"up", "running"}, {"203.0.113.9/24", "10.8.0.1/16"}}});
    };
    return std::make_unique<networkagent::Agent>(networkagent::normalizeConfig(settings), networkagent::recordMap{},
                                                 std::move(seams));
  }

  static std::string desiredJSON() {
    return R"({"server_time":"2026-01-01T00:00:00Z","networks":[{"network_domain_id":"nd-1","generation":1,)"
           R"("interface_name":"ondrelwgt1","addresses":["10.8.0.1/16"],"cidrs":["10.8.0.0/16"],"mtu":1420,)"
           R"("listen_port":51820,"role":"peer","desired_state":"present","peers":[]}]})";
  }

  std::mutex mu_;
  std::vector<testsupport::HttpRequest> requests_;
  testsupport::HttpReply reply_{200, {}, R"({"networks":null})"};
  // Declared after the mutex, the request list and the reply, so these exist before the handler
  // can run and are destroyed after the server.
  testsupport::HttpsServer manager_;
  testsupport::TempDir dir_;
  std::shared_ptr<networkagent::testing::fakeTools> tools_ = std::make_shared<networkagent::testing::fakeTools>();
  config cfg_;
  agentState state_;
  base::ContextPtr ctx_ = base::Context::background();
};

TEST_F(NetworkSyncTest, ReportsKeysAndObservationsAndConverges) {
  auto network = makeAgent(dir_.file("networks.json"));
  answer(200, R"({"server_time":"2026-01-01T00:00:00Z","networks":null})");
  ASSERT_TRUE(synchronizeNetworks(ctx_, *network, cfg_, state_));
  auto first = lastRequest();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/v1/infrastructure/network-sync");
  // No network is known yet, so keys and observations are left out of the body altogether instead
  // of being sent empty.
  EXPECT_EQ(first.body, R"({"server_id":"srv-1"})");
  EXPECT_EQ(first.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(first.header("X-Server-ID"), "srv-1");
  // A null list in the answer is published as an empty one. The pointer itself is set, which tells
  // "synced, nothing desired" from "not synced yet".
  ASSERT_TRUE(latestDesiredNetworks());
  EXPECT_TRUE(latestDesiredNetworks()->empty());

  answer(200, desiredJSON());
  ASSERT_TRUE(synchronizeNetworks(ctx_, *network, cfg_, state_));
  ASSERT_EQ(latestDesiredNetworks()->size(), 1u);
  // The second request left before nd-1 was applied, so it takes a third to carry the new public
  // key and observation.
  ASSERT_TRUE(synchronizeNetworks(ctx_, *network, cfg_, state_));
  auto third = lastRequest();
  std::string publicKey = network->PublicKeys().at("nd-1");
  EXPECT_EQ(third.body, R"({"server_id":"srv-1","public_keys":{"nd-1":")" + publicKey +
                            R"("},"observations":[{"network_domain_id":"nd-1","applied_generation":1,"status":"ready",)"
                            R"("local_endpoints":["203.0.113.9:51820"]}]})");
}

TEST_F(NetworkSyncTest, OtherStatusesFailAndKeepThePublishedList) {
  auto network = makeAgent(dir_.file("networks.json"));
  answer(200, desiredJSON());
  ASSERT_TRUE(synchronizeNetworks(ctx_, *network, cfg_, state_));
  auto published = latestDesiredNetworks();
  for (int status : {201, 204, 500}) {
    // The 204 answer goes out without a body, so its message ends right after the colon and space;
    // the other two also check that the body is trimmed.
    answer(status, status == 204 ? "" : "  try later \n");
    auto synced = synchronizeNetworks(ctx_, *network, cfg_, state_);
    ASSERT_FALSE(synced) << status;
    std::string expected = "Manager returned status " + std::to_string(status) + ": ";
    if (status != 204) expected += "try later";
    EXPECT_EQ(synced.error().message(), expected);
    // Compares the pointers, not the contents: a failed sync must not even store an equal copy.
    EXPECT_EQ(latestDesiredNetworks(), published);
  }
  // The status is the accepted one but networks is an object and not a list, so decoding fails,
  // still ahead of the store.
  answer(200, R"({"networks":{}})");
  EXPECT_FALSE(synchronizeNetworks(ctx_, *network, cfg_, state_));
  EXPECT_EQ(latestDesiredNetworks(), published);
}

TEST_F(NetworkSyncTest, ListIsPublishedEvenWhenConvergingFails) {
  testsupport::writeFile(dir_.file("blocked"), "a file where the ledger's directory belongs");
  auto network = makeAgent(dir_.file("blocked/networks.json"));
  answer(200, desiredJSON());
  // The request and decoding succeed here; the sync fails later, while converging, because the
  // ledger's directory cannot exist. By then the list has been stored.
  EXPECT_FALSE(synchronizeNetworks(ctx_, *network, cfg_, state_));
  ASSERT_TRUE(latestDesiredNetworks());
  ASSERT_EQ(latestDesiredNetworks()->size(), 1u);
  EXPECT_EQ(latestDesiredNetworks()->front().network_domain_id, "nd-1");
}

// A ready mesh on a fake clock: a direct peer (key 1) whose handshake went
// stale and the primary relay (key 2) whose handshake is fresh, and a pass
// publishing to a status file as the running agent does.
class PeerPathStatusTest : public ::testing::Test {
 protected:
  PeerPathStatusTest() {
    desired_ = networkagent::testing::validNetwork();
    auto relay = networkagent::testing::validPeer(2, "10.8.0.0/16");
    relay.attachment_id = "relay-a";
    relay.path = "relay";
    relay.endpoint = "192.0.2.50:51820";
    desired_.peers.push_back(relay);
    desired_.primary_relay_attachment_id = "relay-a";
    desired_.relay_order = {"relay-a"};
    networkagent::record r;
    r.network_domain_id = "nd-1";
    r.interface_name = r.device_name = "ondrelwgt1";
    r.private_key = networkagent::testing::keyOf(40);
    r.public_key = networkagent::testing::keyOf(41);
    // The record claims this desired state is already applied: status, generation and digest all
    // match desired_. That lets a pass adapt the network without a Reconcile before it.
    r.status = "ready";
    r.applied_generation = desired_.generation;
    r.desired_digest = *networkagent::desiredDigest(desired_);
    networkagent::Config settings;
    settings.StatePath = dir_.file("networks.json");
    network_ = std::make_unique<networkagent::Agent>(networkagent::normalizeConfig(settings),
                                                     networkagent::recordMap{{"nd-1", r}},
                                                     networkagent::hostSeams{tools_, [this] { return now_; }, 30s});
    auto& wg = tools_->modelWireGuard();
    wg.addInterface("ondrelwgt1");
    // The fake reports handshakes as absolute seconds: 600 s ago for key 1 and 10 s ago for the
    // relay. They age when the test moves now_.
    wg.peers("ondrelwgt1") = {
        {key(1), {"203.0.113.7:51820", {"10.8.0.2/32"}, 25, secondsAgo(600)}},
        {key(2), {"192.0.2.50:51820", {"10.8.0.0/16"}, 25, secondsAgo(10)}},
    };
  }

  static std::string key(unsigned char fill) { return networkagent::testing::keyOf(fill); }
  int64_t secondsAgo(int64_t seconds) const { return now_.unixSeconds - seconds; }

  void pass() {
    // Each pass gets its own copy of desired_, so a test can change the desired state between
    // passes without altering a list already handed out.
    auto list = std::make_shared<const std::vector<networkagent::NetworkDesired>>(
        std::vector<networkagent::NetworkDesired>{desired_});
    // Runs one pass directly in the test, with no loop and no waiting, so the number of passes and
    // the time between them are exact.
    networkagent::pathLoopTick(ctx_, *network_, [list] { return list; },
                               [this](const networkagent::Agent& adapted) {
                                 board_.setNetworks(networkStatusOf(adapted));
                               });
  }

  // A rewrite replaces the file, so a new inode shows one.
  ino_t fileIdentity() const {
    struct stat st {};
    EXPECT_EQ(::stat(statusPath_.c_str(), &st), 0);
    return st.st_ino;
  }

  // The order of these members matters: statusPath_ is built from dir_, and board_ from
  // statusPath_ and now_, so each has to come after what it uses.
  testsupport::TempDir dir_;
  std::shared_ptr<networkagent::testing::fakeTools> tools_ = std::make_shared<networkagent::testing::fakeTools>();
  base::Time now_ = base::Time::fromUnixNanos(1'800'000'000'000'000'000);
  networkagent::NetworkDesired desired_;
  std::unique_ptr<networkagent::Agent> network_;
  std::string statusPath_ = dir_.file("run/status.json");
  liveStatusBoard board_{statusPath_, startingLiveStatus("", now_, 60s)};
  base::ContextPtr ctx_ = base::Context::background();
};

TEST_F(PeerPathStatusTest, PassWritesEachPeersPathToTheStatusFile) {
  pass();
  auto written = loadLiveStatus(statusPath_);
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_EQ(written->networks.size(), 1u);
  const auto& network = written->networks[0];
  EXPECT_EQ(network.domain, "nd-1");
  EXPECT_EQ(network.interfaceName, "ondrelwgt1");
  ASSERT_EQ(network.peers.size(), 2u);
  // Ordered by public key: 0x01... before 0x02...
  EXPECT_EQ(network.peers[0].publicKey, key(1));
  EXPECT_EQ(network.peers[0].path, "relay");
  EXPECT_EQ(network.peers[0].endpoint, "203.0.113.7:51820");
  EXPECT_EQ(network.peers[0].latestHandshakeAt.unixSeconds, secondsAgo(600));
  EXPECT_EQ(network.peers[1].publicKey, key(2));
  // The relay is itself reached without a detour, so its own path reads direct.
  EXPECT_EQ(network.peers[1].path, "direct");
  EXPECT_EQ(network.peers[1].latestHandshakeAt.unixSeconds, secondsAgo(10));
  auto calls = tools_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "wg show all dump"), 1)
      << "the pass's own reading, no other";

  // The relay's handshake goes stale too: nothing is fresh, nothing reachable.
  now_ = now_.add(std::chrono::seconds(300));
  // The clock step makes the relay's handshake 10 + 300 = 310 s old and key 1's 900 s old.
  pass();
  written = loadLiveStatus(statusPath_);
  ASSERT_TRUE(written);
  ASSERT_EQ(written->networks.at(0).peers.size(), 2u);
  EXPECT_EQ(written->networks[0].peers[0].path, "unreachable");
  EXPECT_EQ(written->networks[0].peers[1].path, "unreachable");

  // A newer desired state waits for its apply: until then the pass does not
  // read the network, so its peers leave the file rather than age there.
  desired_.generation += 1;
  pass();
  written = loadLiveStatus(statusPath_);
  ASSERT_TRUE(written);
  // The record still holds the old applied generation and nothing here reconciles, so the pass
  // hands over an empty list, which replaces the peers written before.
  EXPECT_TRUE(written->networks.empty());
}

TEST_F(PeerPathStatusTest, SteadyMeshLeavesTheFileAsItIs) {
  pass();
  ino_t first = fileIdentity();
  // Three steps of 4 s take the relay's handshake from 10 to 22 s of age, still fresh. Paths and
  // handshake times stay equal, so there is nothing new to write.
  for (int i = 0; i < 3; ++i) {
    now_ = now_.add(std::chrono::seconds(4));
    pass();
  }
  EXPECT_EQ(fileIdentity(), first) << "the same handshakes rewrote the file";

  // The relay's path stays direct; the handshake time alone changes, and that has to be enough to
  // rewrite the file.
  tools_->wireGuard().setHandshake("ondrelwgt1", key(2), now_.unixSeconds);
  pass();
  EXPECT_NE(fileIdentity(), first) << "a new handshake must reach the file";
}

}  // namespace
}  // namespace agent
