// The dev Manager places an allocation; the real agent with --executor runs
// it on a dockerd of the test's own and reports it at the next sync.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/json.h"
#include "e2e/fixture.h"
#include "support/dockerd.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::TestDockerd;

// Drives the whole path of an allocation: the desired list is put into the dev Manager through its
// admin calls, the agent fetches it at a sync and acts on a private dockerd, and the result is
// read back from the Manager's copy of the last sync, from Docker and from the agent's ledger.
// allocationJSON builds a list of one allocation whose epoch is the only part that varies, and
// lastObservations returns what was reported. Because the agent works in cycles, the tests poll
// after each change. One test follows a container from creation to removal, the other checks that
// hostile-looking entries leave an unrelated container alone.
std::string allocationJSON(int64_t epoch) {
  return R"([{"id":"alloc-1","pool_id":"p1","kind":"ondrel","status":"placed","desired_state":"running",)"
         R"("placement_epoch":)" +
         std::to_string(epoch) +
         R"(,"resources":{"cpu_cores":1,"memory_bytes":67108864,"disk_bytes":0},)"
         R"("spec":{"version":"v1","runtime":"docker","image":")" +
         std::string(TestDockerd::kImage) +
         R"(","runtime_name":"ondrel-deploy-e2e","entrypoint":"/usr/local/bin/ondrel-node-entrypoint",)"
         R"("arguments":["sleep","3600"],"environment":{"GREETING":"hello"}}}])";
}

// The observations of the last sync request the dev Manager received.
std::vector<boost::json::object> lastObservations(const devManagerProcess& manager, const std::string& serverId) {
  auto reply = manager.adminCall("GET", "/admin/servers/" + serverId + "/observations");
  auto value = base::json::parse(reply.body);
  // Before the first sync there is nothing to show, so each missing level gives an empty list and
  // the callers' polls simply try again.
  if (!value || !value->is_object()) return {};
  const auto* sync = value->get_object().if_contains("allocation_sync");
  if (sync == nullptr || !sync->is_object()) return {};
  const auto* list = sync->get_object().if_contains("observations");
  std::vector<boost::json::object> observations;
  if (list != nullptr && list->is_array()) {
    for (const auto& item : list->get_array()) observations.push_back(item.as_object());
  }
  return observations;
}

// Gives each test its own dockerd and points Docker's certificate directory into the test's
// directory through the environment, which the agent process is expected to inherit.
class AllocationTest : public EndToEndTest {
 protected:
  void SetUp() override {
    std::string whyNot;
    engine_ = TestDockerd::start(whyNot);
    // GTEST_SKIP returns from SetUp at once with engine_ null. The test body is then not run, but
    // TearDown still is, so it has to cope with a null engine.
    if (!engine_) GTEST_SKIP() << whyNot;
    ::setenv("ONDREL_CLUSTER_DOCKER_CERTS_D", dir_.file("certs.d").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ONDREL_CLUSTER_DOCKER_CERTS_D");
    EndToEndTest::TearDown();
    // Agents go before the engine, so that none is left calling a dockerd that has already been
    // shut down.
    agents_.clear();
    engine_.reset();
  }

  // Null when no dockerd could be started; the test bodies may use it freely because they are
  // skipped in that case.
  std::unique_ptr<TestDockerd> engine_;
};

TEST_F(AllocationTest, ManagerPlacedAllocationRunsAndIsReported) {
  ASSERT_TRUE(startManager().ready());
  agentOptions options;
  // The wrapper takes the place of the docker program, so the agent's Docker commands go to the
  // test's engine.
  options.extraArgs = {"--executor", "--docker-binary", engine_->dockerWrapper(), "--allocation-state",
                       dir_.file("allocations.json")};
  auto& agent = startAgent(options);
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);

  auto set = manager().adminCall("PUT", "/admin/servers/" + server->id + "/desired/allocations", allocationJSON(1));
  ASSERT_EQ(set.status, 200) << set.body;

  // Created at one sync, reported running with its container id at a later one.
  std::vector<boost::json::object> observations;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        observations = lastObservations(manager(), server->id);
        // The size is tested first, which keeps the index valid while the list is still empty.
        return observations.size() == 1 && observations[0].at("observed_state") == "running";
      },
      60s));
  // Copied into a string because observations is overwritten by later polls, and the id is needed
  // again to prove the replacement.
  std::string containerId(observations[0].at("runtime_id").as_string());
  EXPECT_EQ(observations[0].at("allocation_id"), "alloc-1");
  EXPECT_EQ(observations[0].at("placement_epoch"), 1);
  // Looked up by name and compared by id: the container reported to the Manager must be the one
  // that carries the runtime name.
  EXPECT_EQ(engine_->dockerText({"inspect", "--format", "{{.Id}} {{.State.Status}}", "ondrel-deploy-e2e"}),
            containerId + " running");
  // The whole list is compared, so a variable added by the agent or inherited from the image would
  // fail too.
  EXPECT_EQ(engine_->dockerText({"inspect", "--format", "{{json .Config.Env}}", "ondrel-deploy-e2e"}),
            R"(["GREETING=hello"])");
  // The heartbeat counts the same container, from the cycle's one listing.
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        auto reply = manager().adminCall("GET", "/admin/servers/" + server->id + "/heartbeat");
        auto value = base::json::parse(reply.body);
        if (!value || !value->is_object()) return false;
        // The telemetry part may be absent from a heartbeat, which counts as not yet and not as a
        // failure.
        const auto* telemetry = value->as_object().at("last_heartbeat").as_object().if_contains("telemetry");
        return telemetry != nullptr && telemetry->at("docker_container_total") == 1 &&
               telemetry->at("docker_container_running") == 1;
      },
      30s));
  // The operator tool shows the same allocation from the agent's ledger.
  auto status = agentctlStatus(agent, true);
  // Parsed without polling: the allocation has already been reported as running, so the ledger is
  // expected to hold it.
  auto shown = base::json::parse(status.output);
  ASSERT_TRUE(shown && shown->is_object()) << status.output << status.errorOutput;
  const auto& allocations = shown->as_object().at("allocations").as_array();
  ASSERT_EQ(allocations.size(), 1u) << status.output;
  EXPECT_EQ(allocations[0].at("allocation_id"), "alloc-1");
  EXPECT_EQ(allocations[0].at("runtime_name"), "ondrel-deploy-e2e");
  EXPECT_EQ(allocations[0].at("observed_state"), "running");

  // A higher epoch replaces the container.
  ASSERT_EQ(
      manager().adminCall("PUT", "/admin/servers/" + server->id + "/desired/allocations", allocationJSON(2)).status,
      200);
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        observations = lastObservations(manager(), server->id);
        // The epoch is tested along with the state, since the old container's report also says
        // "running" and would end the wait too early.
        return observations.size() == 1 && observations[0].at("placement_epoch") == 2 &&
               observations[0].at("observed_state") == "running";
      },
      60s));
  // A new id proves that a second container was created and the first not merely relabelled.
  EXPECT_NE(observations[0].at("runtime_id").as_string(), containerId);

  // Listed no more: the container is swept and the record dropped.
  ASSERT_EQ(manager().adminCall("PUT", "/admin/servers/" + server->id + "/desired/allocations", "[]").status, 200);
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        // inspect exits with a nonzero status once no object of that name exists.
        return engine_->docker({"inspect", "ondrel-deploy-e2e"}).exitCode != 0;
      },
      60s));
  // Read before the poll, so a failure message shows the ledger as it was when the container had
  // just vanished.
  auto ledger = testsupport::readFile(dir_.file("allocations.json"));
  EXPECT_TRUE(testsupport::eventually(
      [&] { return testsupport::readFile(dir_.file("allocations.json")).find("alloc-1") == std::string::npos; }, 30s))
      << ledger;
  // Docker trusts the Manager's CA for its own registry host.
  std::string host = manager().managerURL().substr(std::string("https://").size());
  // The directory name keeps the port, as in host:4443, because Docker looks up certificates by
  // the registry's full address.
  EXPECT_EQ(testsupport::readFile(dir_.file("certs.d/" + host + "/ca.crt")), testsupport::readFile(manager().caPath()));
}

// Manager answers that once removed an operator's own container: blank ids
// (an unlabelled container read as owned by ""), and a spec label that set
// the owner label of the container it came with.
TEST_F(AllocationTest, ManagerAnswersNeverReachAnOperatorsContainer) {
  ASSERT_EQ(engine_
                ->docker({"run", "--detach", "--name", "victim-db", "--entrypoint", "/bin/sleep", TestDockerd::kImage,
                          "3600"})
                .exitCode,
            0);
  // Kept for the last check: a container removed and created again under the same name would have
  // another id.
  std::string victim = engine_->dockerText({"inspect", "--format", "{{.Id}}", "victim-db"});
  ASSERT_TRUE(startManager().ready());
  agentOptions options;
  options.extraArgs = {"--executor", "--docker-binary", engine_->dockerWrapper(), "--allocation-state",
                       dir_.file("allocations.json")};
  startAgent(options);
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);

  std::string labelled = allocationJSON(1);
  // The text ends in "}}}]", closing environment, spec, allocation and list. rfind("}}]") lands on
  // the brace that closes spec, so the labels are inserted inside spec, after environment. Written
  // as key=value, the label becomes ondrel-cluster.allocation-id=x=y, which Docker splits at the
  // first "=", giving the owner label itself.
  labelled.insert(labelled.rfind("}}]"), R"(,"labels":{"ondrel-cluster.allocation-id=x":"y"})");
  // Two entries name the operator's container, one to delete it and one to run it, with an empty
  // id and a blank one. substr(1) drops the third text's "[", so its entry and closing bracket
  // complete a list of three.
  std::string desired = R"([{"id":"","desired_state":"deleted","spec":{"runtime_name":"victim-db"}},)"
                        R"({"id":" ","kind":"ondrel","desired_state":"running","placement_epoch":1,)"
                        R"("spec":{"runtime_name":"victim-db"}},)" +
                        labelled.substr(1);
  auto set = manager().adminCall("PUT", "/admin/servers/" + server->id + "/desired/allocations", desired);
  ASSERT_EQ(set.status, 200) << set.body;
  std::vector<boost::json::object> observations;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        observations = lastObservations(manager(), server->id);
        // Refused entries are reported as well, so three entries must yield three observations.
        return observations.size() == 3;
      },
      60s));
  const std::pair<std::string, std::string> expected[] = {
      {"", "allocation id is required"},
      {" ", "allocation id is required"},
      {"alloc-1", "allocation label is outside the managed namespace"},
  };
  // Matched by position, which relies on the observations keeping the order of the desired list.
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(observations[i].at("allocation_id"), expected[i].first.c_str());
    EXPECT_EQ(observations[i].at("observed_state"), "failed") << expected[i].first;
    const auto* error = observations[i].if_contains("last_error");
    EXPECT_TRUE(error != nullptr && *error == expected[i].second.c_str()) << expected[i].first;
  }

  // No longer listed: the ledger sweep has nothing of the operator's to remove.
  ASSERT_EQ(manager().adminCall("PUT", "/admin/servers/" + server->id + "/desired/allocations", "[]").status, 200);
  ASSERT_TRUE(testsupport::eventually(
      [&] { return testsupport::readFile(dir_.file("allocations.json")).find("\"records\": {}") != std::string::npos; },
      60s))
      << testsupport::readFile(dir_.file("allocations.json"));
  // The same id and still running: neither the refused entries nor the sweep has touched it.
  EXPECT_EQ(engine_->dockerText({"inspect", "--format", "{{.Id}} {{.State.Status}}", "victim-db"}), victim + " running");
}

}  // namespace
}  // namespace e2e
