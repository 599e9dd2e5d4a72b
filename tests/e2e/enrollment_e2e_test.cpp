// The agent binary enrolling with the dev Manager and heartbeating, over TLS
// and mutual TLS, through token revocation, certificate renewal and a
// restart of the dev Manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::eventually;

// Uses the default options, without mutual TLS: one enrollment, then repeated heartbeats. The
// agent's state file and the Manager's listing must name the same server and device.
TEST_F(EndToEndTest, EnrollsAndHeartbeatsOverTLS) {
  ASSERT_TRUE(startManager().ready());
  auto& agent = startAgent();
  auto server = awaitHeartbeats(2);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->hostname, "h1");
  EXPECT_EQ(server->poolId, "p1");
  EXPECT_EQ(server->enrollments, 1);

  auto state = agent.state();
  EXPECT_EQ(state.serverId, server->id);
  EXPECT_EQ(state.deviceIdentity, server->deviceIdentity);
  EXPECT_TRUE(state.deviceCertificate.empty()) << "no certificate without mutual TLS";

  auto heartbeat = manager().adminCommand({"heartbeats", server->id});
  ASSERT_EQ(heartbeat.exitCode, 0) << heartbeat.errorOutput;
  // The version is spelled out here, so this line has to change together with the agent's version.
  EXPECT_THAT(heartbeat.output, HasSubstr("\"agent_version\": \"0.2.13\""));
  EXPECT_THAT(heartbeat.output, HasSubstr("\"server_id\": \"" + server->id + "\""));
  EXPECT_THAT(heartbeat.output, HasSubstr("\"telemetry\""));

  auto listing = manager().adminCommand({"servers"});
  ASSERT_EQ(listing.exitCode, 0) << listing.errorOutput;
  // Tab-separated columns in this order: id, device identity, host name, pool. The final tab means
  // that more follows, which is not checked.
  EXPECT_THAT(listing.output, HasSubstr(server->id + "\t" + server->deviceIdentity + "\th1\tp1\t"));
}

TEST_F(EndToEndTest, EnrollsAndHeartbeatsOverMutualTLSWithTheIssuedCertificate) {
  // The file ends in a newline and the agent's token does not, so the enrollment succeeds only if
  // the Manager leaves the line end out of the token.
  testsupport::writeFile(dir_.file("token"), "s3cret\n", 0600);
  ASSERT_TRUE(startManager({"--require-mtls", "--token-file", dir_.file("token"), "--pool", "p1"}).ready());
  auto& agent = startAgent({.requireMtls = true, .token = "s3cret"});
  auto server = awaitHeartbeats(2);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->enrollments, 1) << "a 24-hour certificate needs no renewal";
  EXPECT_THAT(agent.state().deviceCertificate, HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_THAT(manager().process().output(), ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(EndToEndTest, RevokedTokenLeadsToReenrollmentAsTheSameServer) {
  ASSERT_TRUE(startManager().ready());
  auto& agent = startAgent();
  auto before = awaitHeartbeats(1);
  ASSERT_TRUE(before);
  // Taken before the revocation, as the state file later holds the replacement.
  std::string oldToken = agent.state().connectionToken;

  auto revoked = manager().adminCommand({"revoke", before->id});
  ASSERT_EQ(revoked.exitCode, 0) << revoked.errorOutput;
  std::optional<serverSummary> after;
  ASSERT_TRUE(eventually(
      [&] {
        after = manager().server(before->id);
        // Two beats beyond the earlier count are needed, so from 1 it must reach 3: a single one
        // could have landed between the listing and the revocation.
        return after && after->enrollments == 2 && !after->revoked && after->heartbeats > before->heartbeats + 1;
      },
      kWait));
  // Still one server: the second enrollment belongs to the known record instead of adding another.
  EXPECT_EQ(manager().servers().size(), 1u);
  EXPECT_EQ(agent.state().serverId, before->id);
  EXPECT_NE(agent.state().connectionToken, oldToken);
  EXPECT_THAT(agent.process().output(), HasSubstr("status=401"));
}

TEST_F(EndToEndTest, ShortCertificateLifetimeIsRenewedAtEveryCycle) {
  ASSERT_TRUE(startManager({"--require-mtls", "--certificate-lifetime", "5h"}).ready());
  auto& agent = startAgent({.requireMtls = true});
  std::optional<serverSummary> server;
  ASSERT_TRUE(eventually(
      [&] {
        auto list = manager().servers();
        // The size check guards list[0] while no server is enrolled yet. The variable outside the
        // lambda keeps the last listing for the check after the wait.
        if (list.size() == 1) server = list[0];
        // Three enrollments are the first one and at least two renewals; heartbeats must get
        // through as well.
        return server && server->enrollments >= 3 && server->heartbeats >= 2;
      },
      kWait));
  EXPECT_EQ(agent.state().serverId, server->id);
}

TEST_F(EndToEndTest, AgentCarriesOnAcrossADevManagerRestart) {
  ASSERT_TRUE(startManager().ready());
  startAgent();
  auto before = awaitHeartbeats(1);
  ASSERT_TRUE(before);
  // Read before the Manager goes away. The agent got its Manager URL at launch, so the new process
  // must listen on the same port.
  uint16_t port = manager().port();
  EXPECT_EQ(manager().stop(), 0);
  stopManager();

  ASSERT_TRUE(startManager({}, "127.0.0.1:" + std::to_string(port)).ready());
  // The new process starts counting at zero; the old token is still good.
  auto after = awaitHeartbeats(2);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, before->id);
  // A count of one shows that the agent went on with its stored token instead of enrolling again.
  EXPECT_EQ(after->enrollments, 1);
}

TEST_F(EndToEndTest, DesiredAllocationsAreSetThroughTheAdminCommand) {
  ASSERT_TRUE(startManager().ready());
  startAgent();
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);
  std::string file = dir_.file("allocations.json");
  testsupport::writeFile(file, R"([{"id":"a1","desired_state":"running","placement_epoch":1}])");
  auto set = manager().adminCommand({"set-desired", server->id, "allocations", file});
  ASSERT_EQ(set.exitCode, 0) << set.errorOutput;
  auto shown = manager().adminCall("GET", "/admin/servers/" + server->id + "/desired/allocations");
  // The answer must equal the file's text exactly; the next check finds it stored under the data
  // directory by server id and kind.
  EXPECT_EQ(shown.body, R"([{"id":"a1","desired_state":"running","placement_epoch":1}])");
  EXPECT_TRUE(testsupport::readFile(dataDir() + "/desired/" + server->id + "/allocations.json").size() > 0);
}

}  // namespace
}  // namespace e2e
