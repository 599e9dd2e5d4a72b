// The agent with --network-agent against the dev Manager: the network sync
// reports keys and observations and converges to the desired networks. The
// host programs are small recorders, so the test changes nothing on the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/json.h"
#include "e2e/fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::eventually;

// Several assertions below spell this name out in full, so a change here has to reach them too.
constexpr std::string_view kInterface = "ondrelwge2e";

// One snapshot of what the Manager knows about a server's networks. The observations stay as text
// because the tests search them for fragments and compare them with "[]".
struct networkReport {
  int64_t networkSyncs = 0;
  std::map<std::string, std::string> publicKeys;
  std::string observations;  // compact JSON
  std::vector<std::string> recentRequests;
};

// Thirty-two equal bytes, the length of a WireGuard key, encoded to 44 characters. The value is
// the same on each call, so expected command lines can be built from it.
std::string peerKey() { return base::crypto::base64Encode(std::string(32, '\x05')); }

// Doubled braces are literal braces to fmt. The arguments fill the placeholders in text order, not
// parameter order: generation, interface, mtu, state, key. So (3, "present") gives "generation":3,
// then the default interface name, "mtu":1420 and "desired_state":"present".
std::string desiredNetworks(int64_t generation, std::string_view state, std::string_view interfaceName = kInterface,
                            int64_t mtu = 1420) {
  return fmt::format(R"([{{"network_domain_id":"nd-e2e","generation":{},"interface_name":"{}",)"
                     R"("addresses":["10.8.0.1/16"],"cidrs":["10.8.0.0/16"],"mtu":{},"listen_port":51820,)"
                     R"("role":"peer","desired_state":"{}","peers":[{{"attachment_id":"a1","public_key":"{}",)"
                     R"("allowed_ips":["10.8.0.2/32"],"path":"direct"}}]}}])",
                     generation, interfaceName, mtu, state, peerKey());
}

// Adds the two sides a network test compares: what the agent did on the host (the tool log and the
// ledger file) and what the Manager was told (report()). The files all live under dir_, so tests
// do not see each other's records.
class NetworkEndToEndTest : public EndToEndTest {
 protected:
  // Recorders standing in for wg, ip, iptables and sysctl: each appends its
  // arguments to one log and succeeds without output.
  // `behaviour` adds shell lines to a tool's script, after the recording.
  std::vector<std::string> toolFlags(const std::map<std::string, std::string>& behaviour = {}) {
    std::string tools = dir_.file("tools");
    std::filesystem::create_directories(tools);
    std::vector<std::string> flags = {"--network-agent", "--network-state", dir_.file("agent-net/networks.json")};
    // Only the first pair names its type; the others are converted to it.
    for (auto [flag, name] : {std::pair{"--wireguard-binary", "wg"}, {"--ip-binary", "ip"},
                              {"--iptables-binary", "iptables"}, {"--sysctl-binary", "sysctl"}}) {
      auto extra = behaviour.find(name);
      // The recording comes first, so a call is in the log even if the added lines then block.
      // Appending lets the four tools share one log. "$*" joins arguments with single spaces: "wg
      // show all dump" is logged just so, and an empty argument shows up as two spaces in a row,
      // as after "allowed-ips" in the path loop test.
      testsupport::writeScript(tools + "/" + name, "echo \"" + std::string(name) + " $*\" >> " + toolLog() + "\n" +
                                                       (extra == behaviour.end() ? "" : extra->second));
      flags.push_back(flag);
      flags.push_back(tools + "/" + name);
    }
    return flags;
  }

  std::string toolLog() const { return dir_.file("tools.log"); }
  // The log does not exist until a tool has run for the first time, which reads as no calls.
  std::string toolCalls() const {
    return std::filesystem::exists(toolLog()) ? testsupport::readFile(toolLog()) : std::string();
  }

  // Throws where the other helpers assert, because gtest's fatal assertions work only in functions
  // that return void.
  networkReport report(const std::string& serverId) {
    auto reply = manager().adminCall("GET", "/admin/servers/" + serverId + "/networks");
    auto value = base::json::parse(reply.body);
    if (reply.status != 200 || !value || !value->is_object()) throw std::runtime_error("networks: " + reply.body);
    const auto& o = value->get_object();
    networkReport r;
    (void)base::json::readInt64(o, "network_syncs", r.networkSyncs);
    (void)base::json::readStringMap(o, "public_keys", r.publicKeys);
    (void)base::json::readRawJSON(o, "observations", r.observations);
    (void)base::json::readStringList(o, "recent_requests", r.recentRequests);
    return r;
  }

  // Replaces the whole list of desired networks, so "[]" withdraws them all. The assertion needs
  // the void return type, and its failure leaves this helper, not the calling test.
  void setDesired(const std::string& serverId, const std::string& json) {
    std::string file = dir_.file("networks-desired.json");
    testsupport::writeFile(file, json);
    auto set = manager().adminCommand({"set-desired", serverId, "networks", file});
    ASSERT_EQ(set.exitCode, 0) << set.errorOutput;
  }

  // This must be the path that toolFlags() passes as --network-state.
  std::string ledgerText() const { return testsupport::readFile(dir_.file("agent-net/networks.json")); }
};

// Takes one network through its whole life: nothing desired, present at generation 3, deleted at
// generation 4, then gone from the list. Each step waits for the Manager's report before it looks
// at the tool log or the ledger, since the agent works on its own schedule.
TEST_F(NetworkEndToEndTest, SyncAppliesReportsAndRemovesNetworks) {
  ASSERT_TRUE(startManager().ready());
  auto& agent = startAgent({.extraArgs = toolFlags()});
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);
  ASSERT_TRUE(eventually([&] { return report(server->id).networkSyncs >= 1; }, kWait));
  EXPECT_TRUE(report(server->id).publicKeys.empty());
  EXPECT_THAT(agent.process().output(), HasSubstr("msg=\"network agent enabled\""));

  setDesired(server->id, desiredNetworks(3, "present"));
  // Declared outside the lambda so that the report that ended the wait is also the one checked
  // below, and the last one seen is printed on a timeout.
  networkReport applied;
  ASSERT_TRUE(eventually(
      [&] {
        applied = report(server->id);
        // The search text has no space after the colon, which works because the observations are
        // compact JSON.
        return applied.observations.find(R"("status":"ready")") != std::string::npos;
      },
      kWait))
      << applied.observations;
  EXPECT_THAT(applied.observations,
              HasSubstr(R"({"network_domain_id":"nd-e2e","applied_generation":3,"status":"ready")"));
  auto ledger = base::json::parse(ledgerText());
  ASSERT_TRUE(ledger);
  // A reference into the parsed ledger, so the ledger variable has to outlive it. This is a
  // snapshot of generation 3, and later changes to the file do not show in it.
  const auto& stored = ledger->at("records").at("nd-e2e").as_object();
  std::string publicKey(stored.at("public_key").as_string());
  std::string privateKey(stored.at("private_key").as_string());
  EXPECT_EQ(applied.publicKeys.at("nd-e2e"), publicKey);
  // The closing newline pins the end of the command. The peer check below has none and so leaves
  // open what follows the allowed addresses.
  EXPECT_THAT(toolCalls(), HasSubstr("ip address replace 10.8.0.1/16 dev ondrelwge2e\n"));
  EXPECT_THAT(toolCalls(), HasSubstr("wg set ondrelwge2e peer " + peerKey() + " allowed-ips 10.8.0.2/32"));
  // The private key stays in the ledger: not on a command line, not in a log
  // line, not in what the Manager saw.
  EXPECT_THAT(toolCalls(), ::testing::Not(HasSubstr(privateKey)));
  EXPECT_THAT(agent.process().output(), ::testing::Not(HasSubstr(privateKey)));
  auto observed = manager().adminCommand({"networks", server->id});
  ASSERT_EQ(observed.exitCode, 0) << observed.errorOutput;
  EXPECT_THAT(observed.output, ::testing::Not(HasSubstr(privateKey)));
  // Finding the public key shows that the command did print this network's keys, so the missing
  // private key above is not just the result of empty output.
  EXPECT_THAT(observed.output, HasSubstr(publicKey));

  // Deletion is a desired state with a generation of its own, not an absent entry. The network is
  // still reported, now as deleted, but its public key is not.
  setDesired(server->id, desiredNetworks(4, "deleted"));
  ASSERT_TRUE(eventually(
      [&] { return report(server->id).observations.find(R"("status":"deleted")") != std::string::npos; }, kWait));
  EXPECT_THAT(toolCalls(), HasSubstr("ip link delete dev ondrelwge2e\n"));
  EXPECT_TRUE(report(server->id).publicKeys.empty());

  // Only dropping the entry from the list clears the observation and the ledger record.
  setDesired(server->id, "[]");
  ASSERT_TRUE(eventually([&] { return report(server->id).observations == "[]"; }, kWait));
  EXPECT_THAT(ledgerText(), ::testing::Not(HasSubstr("nd-e2e")));
}

// A relayed network whose direct peer has two endpoints to probe.
std::string adaptiveNetworks() {
  // Both endpoints lie in address ranges reserved for documentation. Together with a "wg" recorder
  // that prints nothing, the peer never shows a handshake.
  return fmt::format(R"([{{"network_domain_id":"nd-e2e","generation":1,"interface_name":"{}",)"
                     R"("addresses":["10.8.0.1/16"],"cidrs":["10.8.0.0/16"],"mtu":1420,"listen_port":51820,)"
                     R"("role":"peer","desired_state":"present","primary_relay_attachment_id":"r1",)"
                     R"("relay_order":["r1"],"peers":[{{"attachment_id":"a1","public_key":"{}",)"
                     R"("allowed_ips":["10.8.0.2/32"],"endpoint":"192.0.2.7:51820",)"
                     R"("endpoint_candidates":["198.51.100.7:51820"],"path":"direct"}}]}}])",
                     kInterface, peerKey());
}

// Each read of the WireGuard state leaves "wg show all dump" in the tool log, so counting those
// lines shows whether the path loop still runs once the Manager is gone.
TEST_F(NetworkEndToEndTest, PathLoopAdaptsBetweenSyncsWithoutTheManager) {
  ASSERT_TRUE(startManager().ready());
  // At 100ms a pass, the five further passes asked for at the end take about half a second, far
  // below kWait.
  auto& agent = startAgent({.extraArgs = [&] {
    auto flags = toolFlags();
    flags.insert(flags.end(), {"--network-path-interval", "100ms"});
    return flags;
  }()});
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);
  setDesired(server->id, adaptiveNetworks());
  ASSERT_TRUE(eventually(
      [&] { return report(server->id).observations.find(R"("status":"ready")") != std::string::npos; }, kWait));
  // Without a handshake the direct peer's routes are withdrawn and its first candidate tried.
  EXPECT_THAT(toolCalls(), HasSubstr("wg set ondrelwge2e peer " + peerKey() +
                                     " allowed-ips  endpoint 192.0.2.7:51820 persistent-keepalive 25\n"));

  auto passes = [&] {
    std::string log = toolCalls();
    size_t found = 0;
    constexpr std::string_view kRead = "wg show all dump";
    // Moving one character past each hit keeps find() from returning the same one again; npos ends
    // the count, so an empty log gives 0.
    for (size_t at = log.find(kRead); at != std::string::npos; at = log.find(kRead, at + 1)) ++found;
    return found;
  };
  // The failed heartbeat in the agent's log proves that it has noticed the loss. The count starts
  // only after that, so passes made while the Manager still answered do not help the test through.
  stopManager();
  ASSERT_TRUE(eventually([&] { return agent.process().output().find("server heartbeat failed") != std::string::npos; },
                         kWait));
  size_t before = passes();
  EXPECT_TRUE(eventually([&] { return passes() >= before + 5; }, kWait)) << "the loop runs on without syncs";
}

// What the operator tool shows of a running agent's networks: the ledger's
// record and the path loop's view of each peer, from a dump in which the
// peer has never answered.
TEST_F(NetworkEndToEndTest, AgentctlStatusShowsTheNetworkAndItsPeer) {
  // One peer row of "wg show all dump": interface, public key, no preshared key, no endpoint, no
  // allowed addresses, handshake time 0, 0 bytes each way, keepalive off. The doubled backslashes
  // leave \t and \n in the script, where the shell's printf turns them into tabs and a newline.
  std::string dumpLine = fmt::format("{}\\t{}\\t(none)\\t(none)\\t(none)\\t0\\t0\\t0\\toff\\n", kInterface, peerKey());
  // Answers the dump of all interfaces and that of a single one: in "show ondrelwge2e dump" the
  // first argument is "show" and the third "dump". Other wg calls are recorded and print nothing.
  std::string dump = "if [ \"$1 $2 $3\" = \"show all dump\" ] || [ \"$1 $3\" = \"show dump\" ]; then printf '" +
                     dumpLine + "'; fi\n";
  ASSERT_TRUE(startManager().ready());
  auto& agent = startAgent({.extraArgs = [&] {
    auto flags = toolFlags({{"wg", dump}});
    flags.insert(flags.end(), {"--network-path-interval", "100ms"});
    return flags;
  }()});
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);
  setDesired(server->id, adaptiveNetworks());

  auto status = [&](bool json) { return agentctlStatus(agent, json); };
  boost::json::object network;
  // The network is copied out because the parsed value dies with each attempt. Output that is not
  // a JSON object, an empty network list and a network without peers all count as not there yet.
  // Waiting for peers matters because they come from the path loop, not from the ledger.
  ASSERT_TRUE(eventually(
      [&] {
        auto value = base::json::parse(status(true).output);
        if (!value || !value->is_object()) return false;
        const auto& networks = value->as_object().at("networks").as_array();
        if (networks.empty()) return false;
        network = networks.front().as_object();
        return network.at("status").as_string() == "ready" && !network.at("peers").as_array().empty();
      },
      kWait))
      << status(false).output;
  EXPECT_EQ(network.at("network_domain_id").as_string(), "nd-e2e");
  EXPECT_EQ(network.at("interface_name").as_string(), kInterface);
  EXPECT_EQ(network.at("applied_generation").as_int64(), 1);
  const auto& peer = network.at("peers").as_array().front().as_object();
  EXPECT_EQ(peer.at("public_key").as_string(), peerKey());
  // Follows from the zero handshake time in the dump: the peer has never answered, so its path is
  // unreachable and its age is null, not a number.
  EXPECT_EQ(peer.at("path").as_string(), "unreachable");
  EXPECT_TRUE(peer.at("handshake_age_seconds").is_null());

  auto text = status(false);
  EXPECT_THAT(text.output, HasSubstr("nd-e2e"));
  EXPECT_THAT(text.output, HasSubstr(peerKey()));
  EXPECT_THAT(text.output, HasSubstr("unreachable"));
}

// Makes heartbeats fail in two ways, first by revoking the server and then by stopping the
// Manager, and checks both times that no network sync follows the failure.
TEST_F(NetworkEndToEndTest, FailedHeartbeatIsFollowedByNoNetworkSync) {
  ASSERT_TRUE(startManager().ready());
  auto& agent = startAgent({.extraArgs = toolFlags()});
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);
  auto revoked = manager().adminCommand({"revoke", server->id});
  ASSERT_EQ(revoked.exitCode, 0) << revoked.errorOutput;
  // The old snapshot is the baseline: if it held 1 heartbeat, this waits for 3. Two enrollments
  // mean that the agent enrolled again exactly once, and the extra heartbeats give later cycles
  // time to show up in the request list.
  ASSERT_TRUE(eventually(
      [&] {
        auto now = manager().server(server->id);
        return now && now->enrollments == 2 && now->heartbeats >= server->heartbeats + 2;
      },
      kWait));
  EXPECT_THAT(agent.process().output(), HasSubstr("status=401"));

  // Each network sync needs a heartbeat of its own before it: none follows
  // the re-enrollment of the failed cycle directly.
  auto requests = report(server->id).recentRequests;
  // A sync uses up the heartbeat before it, and an enrollment cancels it. So "enroll, heartbeat,
  // network-sync" passes, while "heartbeat, enroll, network-sync" fails at index 2, as would a
  // second sync in a row.
  bool heartbeatSinceSync = false;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i] == "heartbeat") heartbeatSinceSync = true;
    if (requests[i] == "enroll") heartbeatSinceSync = false;
    if (requests[i] == "network-sync") {
      EXPECT_TRUE(heartbeatSinceSync) << "request " << i << " of " << ::testing::PrintToString(requests);
      heartbeatSinceSync = false;
    }
  }
  // The loop above would pass on an empty list too, so this makes sure that an enrollment was
  // among the requests.
  EXPECT_NE(std::find(requests.begin(), requests.end(), "enroll"), requests.end());

  // With the Manager gone every heartbeat fails. A sync may still fail
  // when the stop came between its heartbeat and it; once a heartbeat has
  // failed, no later cycle tries a sync.
  auto count = [&](std::string_view line) {
    std::string log = agent.process().output();
    size_t found = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    return found;
  };
  size_t before = count("server heartbeat failed");
  stopManager();
  ASSERT_TRUE(eventually([&] { return count("server heartbeat failed") >= before + 1; }, kWait));
  // Taken only after the first failed heartbeat, so a sync caught by the stop is already counted.
  // Two more failed heartbeats must then leave the number unchanged.
  size_t syncFailures = count("network sync failed");
  ASSERT_TRUE(eventually([&] { return count("server heartbeat failed") >= before + 3; }, kWait));
  EXPECT_EQ(count("network sync failed"), syncFailures);
}

// An interface name outside the agent's own must be refused before any tool is asked about it, or
// details of the operator's interface could reach the Manager.
TEST_F(NetworkEndToEndTest, RefusedInterfaceNameIsNeverLookedAtNorReported) {
  ASSERT_TRUE(startManager().ready());
  // The operator's own WireGuard interface wg0 has a peer of its own.
  startAgent({.extraArgs = toolFlags({{"wg", "case \"$*\" in 'show wg0 '*) printf '" + peerKey() +
                                                 "\\t198.51.100.9:51820\\n' ;; esac\n"}})});
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);
  setDesired(server->id, desiredNetworks(3, "present", "wg0"));
  networkReport refused;
  ASSERT_TRUE(eventually(
      [&] {
        refused = report(server->id);
        return refused.observations.find(R"("status":"failed")") != std::string::npos;
      },
      kWait))
      << refused.observations;
  // Two more syncs, each with observations made after the refusal.
  ASSERT_TRUE(eventually([&] { return report(server->id).networkSyncs >= refused.networkSyncs + 2; }, kWait));
  std::string observations = report(server->id).observations;
  EXPECT_THAT(observations, HasSubstr(R"("last_error":"network desired-state identity is invalid")"));
  // This address appears only in the stub's answer to "wg show wg0 ...", so finding it here would
  // mean that the agent had read that interface and reported it.
  EXPECT_THAT(observations, ::testing::Not(HasSubstr("198.51.100.9")));
  // Stricter than the check above: no tool was even called with the name, whatever it would have
  // printed.
  EXPECT_THAT(toolCalls(), ::testing::Not(HasSubstr("wg0")));
}

// An apply cut short by a shutdown is neither a success nor a failure, so the ledger must still
// hold generation 3 as it was.
TEST_F(NetworkEndToEndTest, StopDuringAnApplyLeavesTheLastOutcomeStored) {
  ASSERT_TRUE(startManager().ready());
  // Two files steer the "ip" script: the test creates the first to make it wait, and the script
  // creates the second to say that it is waiting. Generation 3 is applied without the first and so
  // goes through.
  std::string holdFlag = dir_.file("hold-address-replace");
  std::string reached = dir_.file("address-replace-reached");
  // Once the flag is there, "ip address replace" waits until it is killed.
  std::string hold = "case \"$*\" in 'address replace '*) if [ -e " + holdFlag + " ]; then touch " + reached +
                     "; exec sleep 600; fi ;; esac\n";
  auto& agent = startAgent({.extraArgs = toolFlags({{"ip", hold}})});
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);
  setDesired(server->id, desiredNetworks(3, "present"));
  ASSERT_TRUE(eventually(
      [&] { return report(server->id).observations.find(R"("status":"ready")") != std::string::npos; }, kWait));

  // The flag has to be in place before generation 4 is set, or that apply could finish before the
  // hold takes effect. The new MTU of 1380 makes the generations differ in more than their number.
  testsupport::writeFile(holdFlag, "");
  setDesired(server->id, desiredNetworks(4, "present", kInterface, 1380));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(reached); }, kWait));
  agent.process().stop();

  auto ledger = base::json::parse(ledgerText());
  ASSERT_TRUE(ledger);
  const auto& stored = ledger->at("records").at("nd-e2e").as_object();
  // "failed" here or a last_error below would mean that the killed command was taken for a real
  // failure, and generation 4 that the unfinished apply was taken for done.
  EXPECT_EQ(std::string(stored.at("status").as_string()), "ready") << ledgerText();
  EXPECT_EQ(stored.at("applied_generation").as_int64(), 3);
  EXPECT_EQ(stored.if_contains("last_error"), nullptr) << ledgerText();
}

}  // namespace
}  // namespace e2e
