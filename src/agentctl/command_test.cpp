/*
 * Runs runAgentctl in-process on made-up hosts and checks its exit status and output. hostFixture
 * writes the files an agent would leave, and its agentArgs point the command at them;
 * environmentAt fixes the clock and hides the real environment, so ages in the output are exact.
 * The main test is a table in which each case prepares a host, runs status as text and as JSON
 * over the same files, and also checks that no secret appears. Smaller tests cover unreadable
 * state, control characters, the environment file and bad command lines.
 */
#include "agentctl/command.h"

#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/live_status.h"
#include "agent/state.h"
#include "base/json.h"
#include "executor/ledger.h"
#include "networkagent/ledger.h"
#include "storage/manifest.h"
#include "storage/mount_ledger.h"
#include "support/testsupport.h"

namespace agentctl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// This is 2027-01-15T08:00:00Z; the dates expected below are offsets from it.
const base::Time kNow{1'800'000'000, 0, 0};

// A host's files as the agent leaves them, all under one directory, and
// the agent flags that point there.
class hostFixture {
 public:
  // Flags and their values, as separate arguments. Passing them also keeps status away from the
  // environment file.
  std::vector<std::string> agentArgs() const {
    return {"--state",           dir.file("state.json"),       "--status-file",       dir.file("run/status.json"),
            "--allocation-state", dir.file("allocations.json"), "--network-state",     dir.file("networks.json"),
            "--storage-state",    dir.file("mounts.json"),      "--storage-node-root", dir.file("pools")};
  }

  // Files a host as enrolled. The token, the private key and the certificate carry marker texts
  // that the main test searches for in the output, so changing them means changing that list too.
  void enrolled() {
    agent::agentState state;
    state.server_id = "srv-7";
    state.connection_token = "token-secret-1234567890";
    state.device_private_key = "private-key-secret-1234567890";
    state.device_identity = "ed25519:abc";
    state.manager = "https://manager.test:18443";
    state.pool_id = "pool-a";
    state.device_certificate = "-----BEGIN CERTIFICATE-----\n...";
    state.device_certificate_expires_at = kNow.add(240h);
    // A fatal assertion only leaves this helper, not the calling test, and it requires the
    // function to return void.
    ASSERT_TRUE(agent::saveState(dir.file("state.json"), state));
  }

  // A running agent (this test's process) whose last heartbeat went well.
  agent::liveStatus healthyStatus() const {
    auto status = agent::startingLiveStatus("", kNow.add(-1h), 60s);
    // status checks that the process exists, so the number must belong to a living one.
    status.agent.pid = ::getpid();
    status.agent.updatedAt = kNow.add(-5s);
    // State, last attempt, HTTP status, error and next attempt: shown as "ok 5s ago (HTTP 200)"
    // and "in 55s".
    status.heartbeat = {"ok", kNow.add(-5s), 200, "", kNow.add(55s)};
    status.control = {"connected", kNow.add(-1h), ""};
    return status;
  }
  void live(const agent::liveStatus& status) {
    ASSERT_TRUE(agent::saveLiveStatus(dir.file("run/status.json"), status));
  }

  void allocation(const std::string& id, const std::string& state, const std::string& error, base::Time retry) {
    // Loads before saving, so repeated calls add records. The first call relies on an absent file
    // loading as an empty ledger.
    auto ledger = executor::loadAllocationLedger(dir.file("allocations.json"));
    ASSERT_TRUE(ledger);
    executor::allocationRecord record;
    record.allocation_id = id;
    record.runtime_name = "ondrel-" + id;
    record.placement_epoch = 3;
    record.observed_state = state;
    record.last_error = error;
    record.retry_not_before = retry;
    ledger->records[id] = record;
    ASSERT_TRUE(executor::saveAllocationLedger(dir.file("allocations.json"), *ledger));
  }

  // Writes a ledger with this one record, so a second call replaces the first instead of adding to
  // it.
  void network(const std::string& id, const std::string& status, const std::string& error) {
    networkagent::record record;
    record.network_domain_id = id;
    record.interface_name = "ondrel-1";
    record.private_key = "wg-private-key-secret-123456";
    record.applied_generation = 4;
    record.status = status;
    record.last_error = error;
    ASSERT_TRUE(networkagent::saveLedger(dir.file("networks.json"), {{id, record}}));
  }

  // Makes one object per size. A negative size is written as given, to test how the report adds it
  // up.
  void replica(const std::string& pool, std::vector<int64_t> sizes) {
    storage::StorageManifest manifest;
    manifest.pool_id = pool;
    manifest.generated_at = kNow.add(-2h);
    manifest.objectsNull = false;
    for (size_t i = 0; i < sizes.size(); ++i) {
      manifest.objects.push_back({"obj-" + std::to_string(i), "n", "file", "", sizes[i], ""});
    }
    std::filesystem::create_directories(dir.file("pools/" + pool));
    testsupport::writeFile(dir.file("pools/" + pool + "/manifest.json"), storage::encodeStorageManifest(manifest));
  }

  // Like network, this replaces the whole ledger. The last field is text, not a time, and status
  // prints it unchanged, without the .000 seen on other times.
  void mount(const std::string& id, const std::string& pool) {
    storage::storageMountRecord record{id, pool, "/srv/data", "read-only", "replica", {}, "2027-01-15T08:00:00Z"};
    ASSERT_TRUE(storage::saveStorageMountLedger(dir.file("mounts.json"), {{id, record}}));
  }

  // Each fixture has its own directory, so cases cannot see each other's files.
  testsupport::TempDir dir;
};

// The lookup finds no variable whatever the name, so the environment of the machine running the
// tests cannot change flag defaults. Tests that need the environment file replace its path.
commandEnvironment environmentAt(const base::Time& now, bool terminal = false) {
  commandEnvironment env;
  env.startup.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  env.environmentFile = "/nonexistent/ondrel-server-agent";
  env.now = [now] { return now; };
  env.terminal = terminal;
  return env;
}

commandResult status(const hostFixture& host, bool json, const commandEnvironment& env = environmentAt(kNow)) {
  std::vector<std::string> args = {"status"};
  if (json) args.push_back("--json");
  for (auto& arg : host.agentArgs()) args.push_back(arg);
  return runAgentctl(args, env);
}

// Reports unparsable output as a failure and returns null instead of dereferencing the empty
// result.
boost::json::value jsonOf(const commandResult& result) {
  auto value = base::json::parse(result.standardOutput);
  EXPECT_TRUE(value) << result.standardOutput;
  return value ? *value : boost::json::value{};
}

struct statusCase {
  std::string name;
  std::function<void(hostFixture&)> setUp;
  int exitStatus;
  // A newline is added before the search, so an entry must reach the end of its line, trailing
  // text included.
  std::vector<std::string> text;                                  // lines the human output holds
  std::function<void(const boost::json::object&)> checkJSON;  // the --json document
};

// Every case is checked in both formats because they share one exit status but are rendered
// separately.
TEST(Status, FixtureHostsInTextAndJSONWithTheirExitStatuses) {
  const std::vector<statusCase> cases = {
      {"not enrolled", [](hostFixture&) {}, 1,
       {"  enrolled     no", "  state  agent not running: no status file", "  - not enrolled"},
       [](const boost::json::object& doc) {
         EXPECT_FALSE(doc.at("enrollment").at("enrolled").as_bool());
         EXPECT_FALSE(doc.at("agent").at("running").as_bool());
         // Without a status file there is nothing to pass on, so live is null rather than an empty
         // object.
         EXPECT_TRUE(doc.at("agent").at("live").is_null());
         // One entry for the enrollment and one for the agent that is not running.
         EXPECT_EQ(doc.at("attention").as_array().size(), 2u);
       }},
      {"healthy",
       [](hostFixture& h) {
         h.enrolled();
         h.live(h.healthyStatus());
         h.allocation("alloc-1", "running", "", {});
         h.network("net-1", "ready", "");
       },
       0,
       {"  server       srv-7", "  pool         pool-a", "  manager      https://manager.test:18443",
        "  device       ed25519:abc", "  certificate  expires 2027-01-25T08:00:00.000Z (in 240h0m0s)",
        "  state           running (status 5s old)", "  heartbeat       ok 5s ago (HTTP 200)",
        "  next heartbeat  in 55s", "  last upgrade    none", "  gateway         not serving",
        "  alloc-1  ondrel-alloc-1  3      running  -            -",
        "  net-1   ondrel-1   4           ready   -", "All is well."},
       [](const boost::json::object& doc) {
         EXPECT_TRUE(doc.at("attention").as_array().empty());
         EXPECT_EQ(doc.at("enrollment").at("server_id").as_string(), "srv-7");
         // JSON drops a zero fraction, whereas the text form of the same time ends in 00.000Z.
         EXPECT_EQ(doc.at("enrollment").at("certificate_expires_at").as_string(), "2027-01-25T08:00:00Z");
         EXPECT_TRUE(doc.at("agent").at("running").as_bool());
         EXPECT_EQ(doc.at("agent").at("heartbeat_age_seconds").to_number<double>(), 5.0);
         EXPECT_EQ(doc.at("agent").at("live").at("control").at("state").as_string(), "connected");
         EXPECT_EQ(doc.at("allocations").at(0).at("observed_state").as_string(), "running");
         EXPECT_EQ(doc.at("networks").at(0).at("applied_generation").as_int64(), 4);
       }},
      {"a network with a relayed and a direct peer",
       [](hostFixture& h) {
         h.enrolled();
         auto status = h.healthyStatus();
         // net-gone appears in the agent's status but not in the network ledger, so its peer KEY-D
         // must not be reported. KEY-C has an empty handshake time, which stands for never.
         status.networks = {{"net-1",
                             "ondrel-1",
                             {{"KEY-A", "relay", "203.0.113.7:51820", kNow.add(-10min)},
                              {"KEY-B", "direct", "192.0.2.50:51820", kNow.add(-12s)},
                              {"KEY-C", "unreachable", "", {}}}},
                            {"net-gone", "ondrel-9", {{"KEY-D", "direct", "", kNow}}}};
         h.live(status);
         h.network("net-1", "ready", "");
       },
       0,
       {"  DOMAIN  PEER   PATH         ENDPOINT           HANDSHAKE",
        "  net-1   KEY-A  relay        203.0.113.7:51820  10m0s ago",
        "  net-1   KEY-B  direct       192.0.2.50:51820   12s ago",
        "  net-1   KEY-C  unreachable  -                  never"},
       [](const boost::json::object& doc) {
         const auto& peers = doc.at("networks").at(0).at("peers").as_array();
         ASSERT_EQ(peers.size(), 3u) << "only the peers of networks the ledger holds";
         EXPECT_EQ(peers.at(0).at("public_key").as_string(), "KEY-A");
         EXPECT_EQ(peers.at(0).at("path").as_string(), "relay");
         EXPECT_EQ(peers.at(0).at("latest_handshake_at").as_string(), "2027-01-15T07:50:00Z");
         // Ten minutes before kNow, given in seconds.
         EXPECT_EQ(peers.at(0).at("handshake_age_seconds").to_number<double>(), 600.0);
         EXPECT_EQ(peers.at(1).at("path").as_string(), "direct");
         EXPECT_EQ(peers.at(1).at("endpoint").as_string(), "192.0.2.50:51820");
         // An unreachable peer is shown but does not count as needing attention: this case expects
         // exit status 0.
         EXPECT_EQ(peers.at(2).at("path").as_string(), "unreachable");
         // A handshake that never happened is null, not the zero time, and so is its age.
         EXPECT_TRUE(peers.at(2).at("latest_handshake_at").is_null());
         EXPECT_TRUE(peers.at(2).at("handshake_age_seconds").is_null());
       }},
      {"heartbeat failing",
       [](hostFixture& h) {
         h.enrolled();
         auto status = h.healthyStatus();
         status.heartbeat = {"failed", kNow.add(-5s), 503, "Manager returned status 503: busy", kNow.add(55s)};
         h.live(status);
       },
       1, {"  heartbeat       failed 5s ago (HTTP 503): Manager returned status 503: busy",
           "  - heartbeat failed: Manager returned status 503: busy"},
       [](const boost::json::object& doc) {
         // A failing heartbeat does not mean a stopped agent: the status file is fresh and the
         // process is alive.
         EXPECT_TRUE(doc.at("agent").at("running").as_bool());
         EXPECT_EQ(doc.at("agent").at("live").at("heartbeat").at("http_status").as_int64(), 503);
         EXPECT_EQ(doc.at("attention").at(0).as_string(), "heartbeat failed: Manager returned status 503: busy");
       }},
      {"allocation failed in back-off",
       [](hostFixture& h) {
         h.enrolled();
         h.live(h.healthyStatus());
         // The retry is 90 seconds after kNow, so 08:01:30. The allocation already counts as
         // failed while it waits.
         h.allocation("alloc-2", "failed", "pull image: denied", kNow.add(90s));
       },
       1, {"  alloc-2  ondrel-alloc-2  3      failed  2027-01-15T08:01:30.000Z  pull image: denied",
           "  - allocation alloc-2 failed: pull image: denied"},
       [](const boost::json::object& doc) {
         EXPECT_EQ(doc.at("allocations").at(0).at("retry_not_before").as_string(), "2027-01-15T08:01:30Z");
         EXPECT_EQ(doc.at("allocations").at(0).at("last_error").as_string(), "pull image: denied");
       }},
      {"a replica and a mount",
       [](hostFixture& h) {
         h.enrolled();
         h.live(h.healthyStatus());
         // The object of size -1 is counted but adds no bytes: 3 objects, 3 + 4 = 7 bytes.
         h.replica("pool-a", {3, 4, -1});
         h.mount("m-1", "pool-a");
       },
       0, {"  pool-a  3        7      2027-01-15T06:00:00.000Z",
           "  m-1    pool-a  /srv/data  read-only  replica  2027-01-15T08:00:00Z"},
       [](const boost::json::object& doc) {
         EXPECT_EQ(doc.at("replicas").at(0).at("objects").as_int64(), 3);
         EXPECT_EQ(doc.at("replicas").at(0).at("bytes").as_int64(), 7);
         EXPECT_EQ(doc.at("mounts").at(0).at("mount_path").as_string(), "/srv/data");
       }},
      {"stale status file",
       [](hostFixture& h) {
         h.enrolled();
         auto status = h.healthyStatus();
         // The process is alive, but ten minutes without an update is too long for this agent, so
         // age alone marks it as not running.
         status.agent.updatedAt = kNow.add(-10min);
         status.heartbeat.lastAt = kNow.add(-10min);
         h.live(status);
       },
       1, {"  state           agent not running: status file not updated for 10m0s",
           "  heartbeat       ok 10m0s ago (HTTP 200)"},
       [](const boost::json::object& doc) {
         EXPECT_FALSE(doc.at("agent").at("running").as_bool());
         EXPECT_EQ(doc.at("agent").at("status_age_seconds").to_number<double>(), 600.0);
         // The last known contents are still passed on for a stopped agent.
         EXPECT_FALSE(doc.at("agent").at("live").is_null());
       }},
      {"enrollment retried with attempts further apart than heartbeats",
       [](hostFixture& h) {
         auto status = h.healthyStatus();
         // With heartbeats every second, a status 65 seconds old would look stale. The enrollment
         // attempt was due only 5 seconds ago, so the silence before it was expected and the agent
         // still counts as running.
         status.agent.heartbeatInterval = 1s;
         status.agent.updatedAt = kNow.add(-65s);
         status.heartbeat = {};
         status.enrollment = {"Manager returned status 503: busy", kNow.add(-5s)};
         h.live(status);
       },
       1, {"  state           running (status 1m5s old)",
           "  enrollment      failed, next attempt 5s ago: Manager returned status 503: busy", "  - not enrolled"},
       [](const boost::json::object& doc) {
         EXPECT_TRUE(doc.at("agent").at("running").as_bool());
         EXPECT_EQ(doc.at("agent").at("live").at("enrollment").at("error").as_string(),
                   "Manager returned status 503: busy");
       }},
      {"fresh status file of a process that is gone",
       [](hostFixture& h) {
         h.enrolled();
         auto status = h.healthyStatus();
         // Above the largest process number Linux hands out, so no process can have it. The file
         // is fresh, which leaves the process check as the only reason to report the agent as
         // stopped.
         status.agent.pid = 0x7ffffff0;
         h.live(status);
       },
       1, {"  state           agent not running: process 2147483632 is gone"},
       [](const boost::json::object& doc) { EXPECT_FALSE(doc.at("agent").at("running").as_bool()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host per case, built before setUp runs, so each case starts with no files.
    hostFixture host;
    c.setUp(host);
    auto text = status(host, false);
    EXPECT_EQ(text.exitStatus, c.exitStatus) << text.standardOutput << text.standardError;
    for (const auto& line : c.text) EXPECT_THAT(text.standardOutput, HasSubstr(line + "\n"));
    // These two characters begin a terminal colour sequence, and the environment says the output
    // is not a terminal.
    EXPECT_THAT(text.standardOutput, Not(HasSubstr("\x1b["))) << "colour on a pipe";
    auto json = status(host, true);
    EXPECT_EQ(json.exitStatus, c.exitStatus);
    auto doc = jsonOf(json);
    // Fatal, because the lookups below need an object.
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.at("format").as_int64(), 1);
    c.checkJSON(doc.as_object());
    // Both outputs are searched for every marker, also in cases that never wrote it.
    // "private-key-secret" matches the WireGuard key as well, since that text contains it.
    for (const auto* secret : {"token-secret", "private-key-secret", "wg-private-key-secret", "BEGIN CERTIFICATE"}) {
      EXPECT_THAT(text.standardOutput + json.standardOutput, Not(HasSubstr(secret)));
    }
  }
}

// One file is damaged in each round and the others do not exist. Absent files are no error, as the
// not enrolled case shows with status 1, so status 2 can only come from the damaged one.
TEST(Status, StateThatCannotBeReadExitsTwoNamingTheFile) {
  const std::pair<const char*, const char*> files[] = {
      {"state.json", "read agent state "},
      {"allocations.json", "read allocation ledger "},
      {"networks.json", "read network ledger "},
      {"run/status.json", "read status file "},
  };
  for (const auto& [file, message] : files) {
    SCOPED_TRACE(file);
    hostFixture host;
    std::filesystem::create_directories(host.dir.file("run"));
    testsupport::writeFile(host.dir.file(file), "{not json");
    auto result = status(host, false);
    EXPECT_EQ(result.exitStatus, 2);
    // Nothing is printed from the parts that could be read.
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_THAT(result.standardError, HasSubstr(std::string(message) + host.dir.file(file) + ": "));
  }
}

TEST(Status, TextFromTheManagerCannotSteerTheTerminalAndColourIsForTerminalsOnly) {
  hostFixture host;
  host.enrolled();
  auto healthy = host.healthyStatus();
  // The error text holds a sequence that clears the screen and a line break that could fake a line
  // of output.
  healthy.heartbeat = {"failed", kNow.add(-5s), 500, "boom\x1b[2J\ncleared", kNow.add(55s)};
  host.live(healthy);
  auto onTerminal = status(host, false, environmentAt(kNow, true));
  // The control characters must appear as visible text, \x1b and \x0a, with real backslashes.
  EXPECT_THAT(onTerminal.standardOutput, HasSubstr("boom\\x1b[2J\\x0acleared"));
  EXPECT_THAT(onTerminal.standardOutput, Not(HasSubstr("\x1b[2J")));
  // Red is still used on a terminal: escaping applies to the reported text, not to the colours the
  // renderer adds.
  EXPECT_THAT(onTerminal.standardOutput, HasSubstr("\x1b[31m"));
}

TEST(Status, WithoutFlagsReadsTheAgentArgumentsOfThePackagedEnvironmentFile) {
  hostFixture host;
  host.enrolled();
  std::string args;
  // The arguments are joined by spaces and later split again, so this needs a temporary path
  // without spaces. The trailing space must not yield an empty argument.
  for (const auto& arg : host.agentArgs()) args += arg + " ";
  testsupport::writeFile(host.dir.file("default"),
                         "# settings\nONDREL_CLUSTER_ENROLLMENT_TOKEN=secret\nONDREL_SERVER_AGENT_ARGS=\"" + args +
                             "\"\n",
                         0600);
  auto env = environmentAt(kNow);
  env.environmentFile = host.dir.file("default");
  // --json is not an agent flag, so the arguments still come from the file.
  auto result = runAgentctl(std::vector<std::string>{"status", "--json"}, env);
  // This server id can only be read if the --state path in the file was used.
  EXPECT_EQ(jsonOf(result).at("enrollment").at("server_id").as_string(), "srv-7") << result.standardError;

  // A directory in place of the file cannot be read by any user, whereas permission bits would not
  // stop a test run as root.
  std::filesystem::create_directories(host.dir.file("unreadable"));
  env.environmentFile = host.dir.file("unreadable");
  auto refused = runAgentctl(std::vector<std::string>{"status"}, env);
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_THAT(refused.standardError, HasSubstr("read the agent's settings " + host.dir.file("unreadable")));
}

// Double quotes, single quotes and no quotes all work, and a run of spaces splits only once.
// Commented lines are skipped, the last assignment wins, and the name must match in full, so a
// longer name ending in it is ignored.
TEST(EnvironmentFile, TakesTheArgumentsVariableAsTheUnitSplitsIt) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"ONDREL_SERVER_AGENT_ARGS=\"--pool p --state /s.json\"\n", {"--pool", "p", "--state", "/s.json"}},
      {"ONDREL_SERVER_AGENT_ARGS='--pool  p'\n", {"--pool", "p"}},
      {"ONDREL_SERVER_AGENT_ARGS=--executor\n", {"--executor"}},
      {"#ONDREL_SERVER_AGENT_ARGS=\"--pool commented\"\nONDREL_SERVER_AGENT_ARGS=\"\"\n", {}},
      {"ONDREL_SERVER_AGENT_ARGS=\"--pool a\"\nONDREL_SERVER_AGENT_ARGS=\"--pool b\"\n", {"--pool", "b"}},
      {"OTHER_ONDREL_SERVER_AGENT_ARGS=\"--pool x\"\n", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(agentArgumentsFromEnvironmentText(text), expected) << text;
  }
}

// Mistakes on the command line share status 2 with unreadable state, which keeps them apart from
// status 1, where the host needs attention.
TEST(Command, UnknownCommandsAndMalformedFlagsExitTwo) {
  auto env = environmentAt(kNow);
  EXPECT_EQ(runAgentctl(std::vector<std::string>{}, env).exitStatus, 2);
  EXPECT_EQ(runAgentctl(std::vector<std::string>{"frobnicate"}, env).exitStatus, 2);
  auto badFlag = runAgentctl(std::vector<std::string>{"status", "--no-such-flag"}, env);
  EXPECT_EQ(badFlag.exitStatus, 2);
  // status does not know the flag and passes it to the agent's parser, whose message names it with
  // a single dash.
  EXPECT_THAT(badFlag.standardError, HasSubstr("flag provided but not defined: -no-such-flag"));
  EXPECT_EQ(runAgentctl(std::vector<std::string>{"--help"}, env).exitStatus, 0);
}

}  // namespace
}  // namespace agentctl
