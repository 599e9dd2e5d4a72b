/*
 * Calls the API directly with hand-built requests, with no server or TLS in between, and checks
 * both the replies and what reached the registry and the history. Every test runs twice, with
 * mutual TLS required and with it off. SetUp enrolls one device, whose token, server id and key
 * the request helpers fill in, so a request is valid until a test alters it. Refusal tests
 * therefore change one thing at a time and then check that nothing was recorded.
 */
#include "dev-manager/infrastructure_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/json.h"
#include "identity/device.h"
#include "support/testsupport.h"

namespace devmanager {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What a device needs to make an accepted request: the token and server id go into headers, the
// key stands for its client certificate.
struct enrolledDevice {
  std::string publicKey;  // raw
  std::string serverId;
  std::string token;
};

class InfrastructureApiTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    pki_ = *devPki::loadOrCreate(dir_.path());
    registry_ = std::move(*serverRegistry::open(dir_.file("servers.json")));
    enrollment_ = std::make_unique<enrollmentService>(enrollmentPolicy{}, *registry_, pki_, nonces_);
    // Built last because it keeps references to the registry, the enrollment service and the other
    // parts, which must exist by now.
    api_ = std::make_unique<infrastructureApi>(
        infrastructureParts{requireMtls(), *registry_, *enrollment_, desired_, pools_, history_});
    device_ = enroll();
  }

  bool requireMtls() const { return GetParam(); }

  // Registers a fresh key with the registry directly, bypassing the enrollment endpoint. Each call
  // makes a new device, so a test can call it again to get a stranger with valid credentials of
  // its own.
  enrolledDevice enroll() {
    auto key = *base::crypto::ed25519::generate();
    // The generated key holds its public half from byte 32 on.
    std::string publicKey = key.substr(32);
    auto server = *registry_->enroll({identity::DeviceIdentity(publicKey), "p1", "h1"}, base::Time::nowUTC());
    return {publicKey, server.id, server.token};
  }

  httpRequest request(std::string method, std::string path, std::string body, const enrolledDevice& as) {
    httpRequest r;
    r.method = std::move(method);
    std::string_view rest = path;
    // Each pass drops the leading slash and takes the text up to the next one: "/api/v1" gives
    // "api", then "v1". The path must start with a slash, nothing is percent-decoded, and "/"
    // alone gives one empty segment.
    while (!rest.empty()) {
      rest.remove_prefix(1);
      size_t slash = rest.find('/');
      r.segments.emplace_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // The lower-case name exercises the case-blind header lookup. The order matters: tests edit
    // headers[0] as the authorization and pop the last entry to remove the server id.
    r.headers = {{"authorization", "Bearer " + as.token}, {"X-Server-ID", as.serverId}};
    r.body = std::move(body);
    r.clientPublicKey = as.publicKey;
    return r;
  }

  httpRequest heartbeat(std::string body = R"({"agent_version":"0.2.13"})") {
    return request("POST", "/api/v1/infrastructure/heartbeat", std::move(body), device_);
  }

  // Must stay ahead of desired_ and pools_, whose initialisers read its path.
  testsupport::TempDir dir_;
  devPki pki_;
  std::unique_ptr<serverRegistry> registry_;
  nonceCache nonces_{10min, 100};
  std::unique_ptr<enrollmentService> enrollment_;
  desiredState desired_{dir_.path()};
  storagePools pools_{dir_.file("storage-pools"), {}};
  serverHistory history_;
  // Declared after the parts it refers to, so it is destroyed before them.
  std::unique_ptr<infrastructureApi> api_;
  enrolledDevice device_;
};

TEST_P(InfrastructureApiTest, HeartbeatIsRecorded) {
  auto reply = api_->handle(heartbeat());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr("server_time"));
  auto view = registry_->find(device_.serverId);
  EXPECT_EQ(view->activity.heartbeats, 1);
  // The registry keeps the body exactly as sent, while the history extracts single facts from it.
  EXPECT_EQ(view->activity.lastHeartbeat, R"({"agent_version":"0.2.13"})");
  EXPECT_EQ(history_.facts(device_.serverId)->agentVersion, "0.2.13");
  EXPECT_TRUE(history_.view(device_.serverId).samples.empty()) << "a heartbeat without telemetry is no sample";

  ASSERT_EQ(api_->handle(heartbeat(R"({"telemetry":{"cpu_percent":12.5}})")).status, 200);
  auto samples = history_.view(device_.serverId).samples;
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].reading.cpuPercent, 12.5);
}

TEST_P(InfrastructureApiTest, CredentialsAndBodiesAreChecked) {
  enrolledDevice other = enroll();
  struct testCase {
    std::string name;
    // Applied to a fresh valid heartbeat, so the expected status is owed to this one change.
    std::function<void(httpRequest&)> change;
    int status;
    std::string message;
  };
  std::vector<testCase> cases = {
      {"wrong token", [](httpRequest& r) { r.headers[0].second += "x"; }, 401, "not valid"},
      {"token of another server", [&](httpRequest& r) { r.headers[0].second = "Bearer " + other.token; }, 401,
       "not valid"},
      {"no bearer", [](httpRequest& r) { r.headers[0].second = "Basic abc"; }, 401, "bearer token"},
      {"no server id", [](httpRequest& r) { r.headers.pop_back(); }, 401, "X-Server-ID"},
      {"body not JSON", [](httpRequest& r) { r.body = "{"; }, 400, "decode request body"},
      {"body a list", [](httpRequest& r) { r.body = "[]"; }, 400, "not a JSON object"},
      {"body names another server", [&](httpRequest& r) { r.body = R"({"server_id":")" + other.serverId + "\"}"; },
       400, "server_id does not match"},
      {"GET", [](httpRequest& r) { r.method = "GET"; }, 405, "POST"},
  };
  // The message is checked along with the status because several cases share 401 or 400 and only
  // the text tells which check refused.
  for (const auto& c : cases) {
    httpRequest r = heartbeat();
    c.change(r);
    auto reply = api_->handle(r);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_THAT(reply.body, HasSubstr(c.message)) << c.name;
  }
  // Every refusal has to happen before the heartbeat is recorded; the count would show any that
  // slipped through.
  EXPECT_EQ(registry_->find(device_.serverId)->activity.heartbeats, 0);
}

TEST_P(InfrastructureApiTest, ClientCertificateMustBeTheServersUnderMutualTLS) {
  httpRequest none = heartbeat();
  none.clientPublicKey.clear();
  httpRequest foreign = heartbeat();
  // The key belongs to another enrolled device, while the token and server id are still those of
  // device_.
  foreign.clientPublicKey = enroll().publicKey;
  if (requireMtls()) {
    EXPECT_EQ(api_->handle(none).status, 401);
    EXPECT_EQ(api_->handle(foreign).status, 403);
    // The upgrade has its own entry point, so the certificate rule is checked there separately.
    httpRequest connectWithoutCertificate = request("GET", "/api/v1/infrastructure/connect", "", device_);
    connectWithoutCertificate.clientPublicKey.clear();
    EXPECT_TRUE(std::holds_alternative<httpReply>(api_->authorizeControl(connectWithoutCertificate)));
  } else {
    // With mutual TLS off the key is not looked at, so neither a missing nor a foreign one
    // matters.
    EXPECT_EQ(api_->handle(none).status, 200);
    EXPECT_EQ(api_->handle(foreign).status, 200);
  }
  auto control = api_->authorizeControl(request("GET", "/api/v1/infrastructure/connect", "", device_));
  ASSERT_TRUE(std::holds_alternative<std::string>(control));
  EXPECT_EQ(std::get<std::string>(control), device_.serverId);
}

TEST_P(InfrastructureApiTest, SyncsAnswerWithTheDesiredLists) {
  // Written before the sync so that the answer has one entry to return.
  ASSERT_TRUE(desired_.write(device_.serverId, desiredKind::allocations, R"([{"id":"a1"}])"));
  auto sync = api_->handle(
      request("POST", "/api/v1/infrastructure/sync", R"({"server_id":")" + device_.serverId + "\"}", device_));
  ASSERT_EQ(sync.status, 200) << sync.body;
  auto value = base::json::parse(sync.body);
  const auto& answer = value->get_object();
  EXPECT_EQ(answer.at("lease_duration_seconds").as_int64(), 60);
  EXPECT_EQ(answer.at("allocations").as_array().size(), 1u);
  EXPECT_TRUE(answer.contains("server_time"));

  auto networks = api_->handle(request("POST", "/api/v1/infrastructure/network-sync", "{}", device_));
  ASSERT_EQ(networks.status, 200) << networks.body;
  // No network list was written for this server, and that must read as an empty list, not as an
  // error.
  EXPECT_THAT(networks.body, HasSubstr(R"("networks":[])"));
  EXPECT_EQ(registry_->find(device_.serverId)->activity.lastNetworkSync, "{}");
}

TEST_P(InfrastructureApiTest, NetworkSyncRefusesMalformedReports) {
  // In turn: public_keys as a list where the accepted report below has an object, an observation
  // without a network_domain_id, and an observation that is not an object.
  for (const char* body : {R"({"public_keys":["k"]})", R"({"observations":[{"status":"ready"}]})",
                           R"({"observations":[7]})"}) {
    auto reply = api_->handle(request("POST", "/api/v1/infrastructure/network-sync", body, device_));
    EXPECT_EQ(reply.status, 400) << body;
  }
  EXPECT_EQ(registry_->find(device_.serverId)->activity.networkSyncs, 0);
  EXPECT_FALSE(history_.view(device_.serverId).networks) << "a refused report is not an observation";
  auto accepted = api_->handle(request("POST", "/api/v1/infrastructure/network-sync",
                                       R"({"public_keys":{"nd-1":"k"},"observations":[{"network_domain_id":"nd-1"}]})",
                                       device_));
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(registry_->find(device_.serverId)->activity.networkSyncs, 1);
  // Asserted, not just expected, because the next line dereferences the optional.
  ASSERT_TRUE(history_.view(device_.serverId).networks);
  EXPECT_EQ(history_.view(device_.serverId).networks->at(0).domainId, "nd-1");
}

TEST_P(InfrastructureApiTest, StorageAndUnknownRoutes) {
  std::filesystem::create_directories(dir_.file("storage-pools/p1"));
  testsupport::writeFile(dir_.file("storage-pools/p1/a.txt"), "a");
  EXPECT_EQ(api_->handle(request("GET", "/api/v1/infrastructure/storage-pools/p1/manifest", "", device_)).status, 200);
  EXPECT_EQ(api_->handle(request("GET", "/api/v1/infrastructure/storage-pools/p1/replica-manifest", "", device_)).status,
            200);
  auto content = api_->handle(request("GET", "/api/v1/infrastructure/storage-pools/p1/objects/a.txt/content", "", device_));
  // The reply names the file and leaves the reading to the server, so the path is what can be
  // checked here.
  EXPECT_EQ(content.filePath, dir_.file("storage-pools/p1/a.txt"));
  auto replica =
      api_->handle(request("GET", "/api/v1/infrastructure/storage-pools/p1/replica-objects/a.txt/content", "", device_));
  // The replica route leads to the same file as the direct one.
  EXPECT_EQ(replica.filePath, content.filePath);

  httpRequest stranger = request("GET", "/api/v1/infrastructure/storage-pools/p1/manifest", "", device_);
  // Storage routes need credentials as well: the path is valid, so the 401 can only come from
  // authentication.
  stranger.headers.clear();
  EXPECT_EQ(api_->handle(stranger).status, 401);
  // Three ways to a 404: an unknown kind under a pool, an unknown endpoint, and a path too short
  // to be an infrastructure path.
  EXPECT_EQ(api_->handle(request("GET", "/api/v1/infrastructure/storage-pools/p1/other", "", device_)).status, 404);
  EXPECT_EQ(api_->handle(request("POST", "/api/v1/infrastructure/nothing", "", device_)).status, 404);
  EXPECT_EQ(api_->handle(request("GET", "/", "", device_)).status, 404);
}

// Bool() supplies false and true; the lambda turns them into the readable suffixes Off and
// Required.
INSTANTIATE_TEST_SUITE_P(MutualTLS, InfrastructureApiTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Required" : "Off"; });

}  // namespace
}  // namespace devmanager
