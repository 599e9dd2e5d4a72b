// ondrel-agentctl status beside a running agent and the dev Manager, given
// the agent's own command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/proc.h"
#include "e2e/fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::eventually;

base::proc::Outcome status(const agentProcess& agent, bool json) { return agentctlStatus(agent, json); }

TEST_F(EndToEndTest, AgentctlStatusShowsTheRunningAgentConnectedWithAFreshHeartbeat) {
  ASSERT_TRUE(startManager().ready());
  auto& agent = startAgent();
  auto server = awaitHeartbeats(2);
  ASSERT_TRUE(server) << agent.process().output();
  ASSERT_TRUE(eventually([&] { return manager().server(server->id)->connected; }, 30s));

  boost::json::object doc;
  ASSERT_TRUE(eventually(
      [&] {
        auto outcome = status(agent, true);
        auto value = base::json::parse(outcome.output);
        if (outcome.exitCode != 0 || !value || !value->is_object()) return false;
        doc = value->as_object();
        return doc.at("agent").at("live").at("control").at("state").as_string() == "connected";
      },
      30s))
      << status(agent, false).output;
  EXPECT_EQ(doc.at("enrollment").at("server_id").as_string(), server->id);
  EXPECT_TRUE(doc.at("agent").at("running").as_bool());
  EXPECT_EQ(doc.at("agent").at("live").at("heartbeat").at("outcome").as_string(), "ok");
  // The agent beats every second: its last heartbeat is younger than two.
  EXPECT_LT(doc.at("agent").at("heartbeat_age_seconds").to_number<double>(), 2.0);

  auto text = status(agent, false);
  EXPECT_EQ(text.exitCode, 0) << text.output << text.errorOutput;
  EXPECT_THAT(text.output, HasSubstr("  server       " + server->id + "\n"));
  EXPECT_THAT(text.output, HasSubstr("  control         connected since "));
  EXPECT_THAT(text.output, HasSubstr("All is well.\n"));

  // Once the agent has stopped, the same command says so.
  agent.process().stop();
  auto stopped = status(agent, false);
  EXPECT_EQ(stopped.exitCode, 1) << stopped.output;
  EXPECT_THAT(stopped.output, HasSubstr("agent not running: process "));
}

}  // namespace
}  // namespace e2e
