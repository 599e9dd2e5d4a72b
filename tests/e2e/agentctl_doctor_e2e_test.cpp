// ondrel-agentctl doctor on the host of an enrolled agent, given the agent's
// own command line: the dev Manager reached over mTLS, then gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc.h"
#include "e2e/fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the operator tool's doctor command with the same arguments the agent was started with, so
// both work from one configuration, and captures exit code and output under a 60 s limit. The test
// calls it twice around stopManager(): first every step must pass over mutual TLS, then the TCP
// step must be the one that fails.
base::proc::Outcome doctor(const agentProcess& agent) {
  base::proc::Options options;
  options.argv = {testsupport::builtProgram("ondrel-agentctl"), "doctor"};
  options.argv.insert(options.argv.end(), agent.arguments().begin(), agent.arguments().end());
  options.timeLimit = 60s;
  return base::proc::run(options);
}

TEST_F(EndToEndTest, AgentctlDoctorReachesTheManagerWithTheAgentsClientCertificateAndNamesTheStepWhenItIsGone) {
  ASSERT_TRUE(startManager({"--require-mtls"}).ready());
  auto& agent = startAgent({.requireMtls = true});
  // Doctor has an enrolment and a client certificate to examine only once the agent has enrolled,
  // which a received heartbeat proves.
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server) << agent.process().output();

  auto healthy = doctor(agent);
  EXPECT_EQ(healthy.exitCode, 0) << healthy.output << healthy.errorOutput;
  EXPECT_THAT(healthy.output, HasSubstr("ok    enrolled: server " + server->id));
  EXPECT_THAT(healthy.output, HasSubstr("ok    client certificate: valid until "));
  EXPECT_THAT(healthy.output, HasSubstr("handshake verified with the client certificate"));
  // Anchored to the start of a line, so the word "fail" inside a message does not count.
  EXPECT_THAT(healthy.output, Not(::testing::ContainsRegex("(^|\n)fail  "))) << healthy.output;

  stopManager();
  auto gone = doctor(agent);
  EXPECT_EQ(gone.exitCode, 1) << gone.output;
  // The text stops before the port, which differs between runs.
  EXPECT_THAT(gone.output, HasSubstr("fail  manager tcp: connect 127.0.0.1:"));
  EXPECT_THAT(gone.output, HasSubstr("connection refused -> check --manager"));
}

}  // namespace
}  // namespace e2e
