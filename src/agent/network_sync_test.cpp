#include "agent/network_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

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
  EXPECT_EQ(first.body, R"({"server_id":"srv-1"})");
  EXPECT_EQ(first.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(first.header("X-Server-ID"), "srv-1");
  ASSERT_TRUE(latestDesiredNetworks());
  EXPECT_TRUE(latestDesiredNetworks()->empty());

  answer(200, desiredJSON());
  ASSERT_TRUE(synchronizeNetworks(ctx_, *network, cfg_, state_));
  ASSERT_EQ(latestDesiredNetworks()->size(), 1u);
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
    answer(status, status == 204 ? "" : "  try later \n");
    auto synced = synchronizeNetworks(ctx_, *network, cfg_, state_);
    ASSERT_FALSE(synced) << status;
    std::string expected = "Manager returned status " + std::to_string(status) + ": ";
    if (status != 204) expected += "try later";
    EXPECT_EQ(synced.error().message(), expected);
    EXPECT_EQ(latestDesiredNetworks(), published);
  }
  answer(200, R"({"networks":{}})");
  EXPECT_FALSE(synchronizeNetworks(ctx_, *network, cfg_, state_));
  EXPECT_EQ(latestDesiredNetworks(), published);
}

TEST_F(NetworkSyncTest, ListIsPublishedEvenWhenConvergingFails) {
  testsupport::writeFile(dir_.file("blocked"), "a file where the ledger's directory belongs");
  auto network = makeAgent(dir_.file("blocked/networks.json"));
  answer(200, desiredJSON());
  EXPECT_FALSE(synchronizeNetworks(ctx_, *network, cfg_, state_));
  ASSERT_TRUE(latestDesiredNetworks());
  ASSERT_EQ(latestDesiredNetworks()->size(), 1u);
  EXPECT_EQ(latestDesiredNetworks()->front().network_domain_id, "nd-1");
}

}  // namespace
}  // namespace agent
