/*
 * Runs the network agent's syncs and observations against scripted host tools, then checks three
 * things: the exact commands issued, the ledger written to disk and the observations reported. The
 * tests on the main fixture script the tools' answers, call Reconcile once or more, and read the
 * record back from the ledger file, so a result counts only once it has been saved. Most of the
 * sync cases start from validNetwork and change one or two fields, which ties the outcome to those
 * fields. The last part leaves the scripted tools behind: it builds agents through New, checks
 * settings and key handling, and runs real programs through the command runner.
 */
#include "networkagent/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/crypto.h"
#include "base/fsx.h"
#include "networkagent/keys.h"
#include "networkagent/validation.h"
#include "networkagent/testing/desired.h"
#include "networkagent/testing/fake_tools.h"
#include "support/testsupport.h"

namespace networkagent {
namespace {

using namespace std::chrono_literals;
using testing::fakeTools;
using testing::keyOf;
using testing::validNetwork;

// Lets whole command lists be compared word for word, although the key file's path is only known
// once the command runs.
constexpr std::string_view kKeyFileMark = "<KEYFILE>";

// Keeps the permission bits and drops the file type: a regular file with st_mode 0100600 gives
// 0600. A path that cannot be read gives 0, so a missing file also fails a check for 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The fake tools are shared with the agent as its runner, so a test can change the answers or
// clear the recorded calls after the agent is built. GoogleTest makes a new fixture for each test,
// so no ledger or call list carries over between tests.
class NetworkAgentTest : public ::testing::Test {
 protected:
  // The "state" directory is left for the agent's first save to create, which is how its mode can
  // be checked too.
  std::string ledgerPath() const { return dir_.file("state/networks.json"); }

  // Goes round New: no tools are looked up and no ledger file is loaded, so the agent knows just
  // the records passed in, even when a ledger from an earlier agent is on disk. The null clock
  // means system time.
  std::unique_ptr<Agent> makeAgent(recordMap records = {}) {
    Config cfg;
    cfg.StatePath = ledgerPath();
    return std::make_unique<Agent>(normalizeConfig(cfg), std::move(records), hostSeams{tools_, nullptr, 30s});
  }

  // The calls with the temporary key file's path replaced by a mark.
  std::vector<std::string> calls() const {
    auto lines = tools_->calls();
    for (auto& line : lines) {
      auto at = line.find(" private-key ");
      if (at == std::string::npos) continue;
      // 13 is the length of " private-key " with both spaces. In "wg set ondrelwgt1 private-key
      // /x/k listen-port 51820" the match is at 17, so the path starts at 30 and runs to the next
      // space.
      auto start = at + 13;
      // Were the path the last word, find would return npos and replace would cut the oversized
      // count at the end of the line.
      line.replace(start, line.find(' ', start) - start, kKeyFileMark);
    }
    return lines;
  }

  // Reads the file and not the agent's memory, so it also proves that the sync saved. It does not
  // demand that the record is the sole one, which lets tests with two networks use it.
  record only(Agent& agent, const std::string& domainId = "nd-1") {
    auto records = loadLedger(ledgerPath());
    EXPECT_TRUE(records);
    EXPECT_TRUE(records->contains(domainId));
    (void)agent;
    return records->at(domainId);
  }

  testsupport::TempDir dir_;
  std::shared_ptr<fakeTools> tools_ = std::make_shared<fakeTools>();
  base::ContextPtr ctx_ = base::Context::background();
};

// The answers describe a host with no interface, one foreign peer, one foreign address and no
// firewall rules, so each conditional step has something to do. The relay role adds IP forwarding
// and the FORWARD rule at the end.
TEST_F(NetworkAgentTest, FirstSyncMakesAKeyAndAppliesEveryStep) {
  auto desired = validNetwork();
  desired.role = "relay";
  const std::string peerKey = desired.peers[0].public_key;
  tools_->answer("ip link show", 1, "Device \"ondrelwgt1\" does not exist.");
  // keyOf(9) is not among the desired peers and must be removed; the desired key listed after it
  // must not be.
  tools_->answer("wg show ondrelwgt1 peers", 0, keyOf(9) + "\n" + peerKey + "\n");
  // The first address is not desired and is deleted. The second is, and still gets its "replace",
  // which does no harm when repeated.
  tools_->answer("ip -o address show", 0,
                 "7: ondrelwgt1    inet 10.8.9.9/16 scope global ondrelwgt1\n"
                 "7: ondrelwgt1    inet 10.8.0.1/16 scope global ondrelwgt1\n");
  // "iptables -C" only checks for a rule; its failure is what leads to the "-I" inserts below.
  tools_->answer("iptables -C", 1, "iptables: Bad rule (does a matching rule exist in that chain?).");
  std::string keyFile, keyFileContent;
  mode_t keyFileMode = 0;
  // The key file exists only while wg needs it, so its content and mode are captured during the
  // call. argv[0] is the program, which puts the file at index 4 of "wg set IF private-key FILE".
  tools_->watch([&](const std::vector<std::string>& argv) {
    if (argv.size() > 4 && argv[2] == "ondrelwgt1" && argv[3] == "private-key") {
      keyFile = argv[4];
      keyFileContent = testsupport::readFile(keyFile);
      keyFileMode = modeOf(keyFile);
    }
  });

  auto agent = makeAgent();
  ASSERT_TRUE(agent->Reconcile(ctx_, {desired}));

  // The order is checked as well as the words. The foreign peer and address go before the desired
  // ones are set, the link comes up once key, peers and address are in place, and the firewall
  // follows.
  std::vector<std::string> expected = {
      "ip link show dev ondrelwgt1",
      "ip link add dev ondrelwgt1 type wireguard",
      "wg set ondrelwgt1 private-key <KEYFILE> listen-port 51820",
      "wg show ondrelwgt1 peers",
      "wg set ondrelwgt1 peer " + keyOf(9) + " remove",
      "wg show ondrelwgt1 dump",
      "wg set ondrelwgt1 peer " + peerKey +
          " allowed-ips 10.8.0.2/32 endpoint 203.0.113.7:51820 persistent-keepalive 25",
      "ip -o address show dev ondrelwgt1",
      "ip address del 10.8.9.9/16 dev ondrelwgt1",
      "ip address replace 10.8.0.1/16 dev ondrelwgt1",
      "ip link set dev ondrelwgt1 mtu 1420 up",
      "iptables -C INPUT -p udp --dport 51820 -m comment --comment ondrel-cluster:ondrelwgt1 -j ACCEPT",
      "iptables -I INPUT 1 -p udp --dport 51820 -m comment --comment ondrel-cluster:ondrelwgt1 -j ACCEPT",
      "sysctl -w net.ipv4.ip_forward=1",
      "iptables -C FORWARD -i ondrelwgt1 -o ondrelwgt1 -j ACCEPT",
      "iptables -I FORWARD 1 -i ondrelwgt1 -o ondrelwgt1 -j ACCEPT",
  };
  EXPECT_EQ(calls(), expected);

  record r = only(*agent);
  EXPECT_EQ(r.status, "ready");
  EXPECT_EQ(r.applied_generation, 1);
  EXPECT_EQ(r.desired_digest, *desiredDigest(desired));
  EXPECT_EQ(r.device_name, "ondrelwgt1");
  EXPECT_EQ(r.listen_port, 51820);
  EXPECT_EQ(r.overlay_cidrs, std::vector<std::string>{"10.8.0.0/16"});
  auto privateBytes = base::crypto::base64Decode(r.private_key);
  ASSERT_TRUE(privateBytes);
  // Derives the public key again from the stored private one, so a record that mixed two pairs
  // would fail here.
  EXPECT_EQ(base::crypto::base64Encode(*base::crypto::x25519::publicFromPrivate(*privateBytes)), r.public_key);

  // The key went through a private file that is gone, never through an argument.
  EXPECT_EQ(keyFileContent, r.private_key + "\n");
  EXPECT_EQ(keyFileMode, 0600u);
  EXPECT_TRUE(base::fsx::baseName(keyFile).starts_with(".ondrel-wireguard-key-"));
  EXPECT_FALSE(std::filesystem::exists(keyFile));
  // Searches the raw argument lists, since calls() has already replaced the word after
  // "private-key" and would hide a key passed there.
  for (const auto& argv : tools_->argumentLists()) {
    for (const auto& word : argv) EXPECT_EQ(word.find(r.private_key), std::string::npos);
  }
  // The ledger holds private keys, so the file and its directory are open to their owner alone.
  EXPECT_EQ(modeOf(ledgerPath()), 0600u);
  EXPECT_EQ(modeOf(dir_.file("state")), 0700u);
}

// Nothing is scripted here, so the interface lookup and the iptables checks succeed and neither an
// add nor an insert follows. The FORWARD rule is deleted without asking first, which also cleans
// up after a node that used to be a relay.
TEST_F(NetworkAgentTest, PeerRoleDropsTheForwardRuleAndLeavesForwardingAlone) {
  auto agent = makeAgent();
  ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork()}));
  auto lines = calls();
  EXPECT_EQ(lines.back(), "iptables -D FORWARD -i ondrelwgt1 -o ondrelwgt1 -j ACCEPT");
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("sysctl")) << line;
    EXPECT_FALSE(line.starts_with("ip link add")) << line;  // the interface exists
    EXPECT_FALSE(line.starts_with("iptables -I")) << line;  // the rules exist
  }
}

TEST_F(NetworkAgentTest, UnchangedNetworkIsNotAppliedButTheLedgerIsRewritten) {
  auto agent = makeAgent();
  ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork()}));
  record first = only(*agent);
  tools_->clear();
  // With the file gone, the record read below can only come from a second save, and its unchanged
  // key shows that the agent worked from memory.
  std::filesystem::remove(ledgerPath());

  ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork()}));
  EXPECT_TRUE(calls().empty());
  record again = only(*agent);
  EXPECT_EQ(again.private_key, first.private_key);
  EXPECT_EQ(again.status, "ready");
}

// Generation 2 is applied first, then 1 and 3 are offered. Generation 1 is below the applied one,
// so reconcileOne returns before it computes a digest or locks an interface; generation 3 is a
// full apply although nothing else changed.
TEST_F(NetworkAgentTest, GenerationDecidesWhatIsApplied) {
  auto agent = makeAgent();
  auto desired = validNetwork();
  desired.generation = 2;
  ASSERT_TRUE(agent->Reconcile(ctx_, {desired}));
  std::string digest = only(*agent).desired_digest;

  tools_->clear();
  auto older = desired;
  older.generation = 1;
  // A changed MTU would cause commands if the generation were not compared first.
  older.mtu = 1300;
  ASSERT_TRUE(agent->Reconcile(ctx_, {older}));
  EXPECT_TRUE(calls().empty()) << "a stale desired state is ignored";
  EXPECT_EQ(only(*agent).applied_generation, 2);
  EXPECT_EQ(only(*agent).listen_port, 51820);

  auto newer = desired;
  newer.generation = 3;
  ASSERT_TRUE(agent->Reconcile(ctx_, {newer}));
  EXPECT_FALSE(calls().empty()) << "the digest covers the generation";
  EXPECT_EQ(only(*agent).applied_generation, 3);
  EXPECT_NE(only(*agent).desired_digest, digest);
}

// A record that lacks either key is replaced as a whole, not repaired. The fresh one starts at
// applied generation 0; had the old 5 been kept, the desired generation 1 would count as stale and
// be skipped.
TEST_F(NetworkAgentTest, RecordWithoutPublicKeyStartsAfresh) {
  record stale;
  stale.network_domain_id = "nd-1";
  stale.interface_name = "ondrelwgold";
  stale.private_key = keyOf(3);
  stale.applied_generation = 5;
  stale.status = "ready";
  auto agent = makeAgent({{"nd-1", stale}});

  ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork()}));
  record r = only(*agent);
  EXPECT_NE(r.private_key, keyOf(3));
  EXPECT_FALSE(r.public_key.empty());
  EXPECT_EQ(r.applied_generation, 1);
  EXPECT_EQ(r.status, "ready");
  EXPECT_EQ(r.interface_name, "ondrelwgt1");
}

// Validation comes before the first command, so a refused change leaves the host alone. The
// failure alters just the status and the error: generation 1 and its digest stay as the account of
// what is really applied.
TEST_F(NetworkAgentTest, ValidationFailureKeepsWhatWasApplied) {
  auto agent = makeAgent();
  ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork()}));
  record applied = only(*agent);
  tools_->clear();

  auto broken = validNetwork();
  broken.generation = 2;
  broken.mtu = 999;
  ASSERT_TRUE(agent->Reconcile(ctx_, {broken}));
  record r = only(*agent);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.last_error, "network desired-state link settings are invalid");
  EXPECT_EQ(r.applied_generation, 1);
  EXPECT_EQ(r.desired_digest, applied.desired_digest);
  EXPECT_TRUE(calls().empty());
}

// Removal needs the exact word "deleted". Any other value goes the way of an apply, where
// validation refuses it, so an empty state cannot tear a network down.
TEST_F(NetworkAgentTest, DesiredStateNeitherPresentNorDeletedIsRefusedNotRemoved) {
  auto agent = makeAgent();
  auto desired = validNetwork();
  desired.desired_state.clear();
  ASSERT_TRUE(agent->Reconcile(ctx_, {desired}));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(only(*agent).status, "failed");
  EXPECT_EQ(only(*agent).last_error, "network desired-state identity is invalid");
}

TEST_F(NetworkAgentTest, FailedCommandIsReportedWholeAndTheNextSyncConverges) {
  tools_->answer("ip address replace", 2, "RTNETLINK answers: Operation not permitted\n");
  auto agent = makeAgent();
  ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork()}));
  record failed = only(*agent);
  EXPECT_EQ(failed.status, "failed");
  // The message carries the full command, the exit status and the tool's output without its
  // trailing newline.
  EXPECT_EQ(failed.last_error,
            "ip address replace 10.8.0.1/16 dev ondrelwgt1 failed: exit status 2: "
            "RTNETLINK answers: Operation not permitted");
  EXPECT_EQ(failed.applied_generation, 0);
  // The device is recorded although the apply failed halfway, so a later rename or deletion still
  // knows which interface to remove.
  EXPECT_EQ(failed.device_name, "ondrelwgt1");
  auto observed = agent->ObservationsWithContext(ctx_);
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].last_error, failed.last_error);

  tools_->forget("ip address replace");
  // Generation and digest are the same as before, but a "failed" record never counts as unchanged,
  // so the whole apply runs again with the key already made.
  ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork()}));
  record r = only(*agent);
  EXPECT_EQ(r.status, "ready");
  EXPECT_EQ(r.last_error, "");
  EXPECT_EQ(r.applied_generation, 1);
  EXPECT_EQ(r.private_key, failed.private_key);
}

// Deletion takes two syncs. The first removes the interface and keeps a "deleted" record so that
// the outcome can be observed; the record is dropped once the desired list no longer names the
// domain.
TEST_F(NetworkAgentTest, DeletedNetworkIsRemovedThenDropped) {
  auto agent = makeAgent();
  ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork()}));
  tools_->clear();

  auto deleted = validNetwork();
  deleted.generation = 2;
  deleted.desired_state = "deleted";
  ASSERT_TRUE(agent->Reconcile(ctx_, {deleted}));
  // The rules go before the link, and the link is looked up first so that one already gone is not
  // an error.
  std::vector<std::string> expected = {
      "iptables -D FORWARD -i ondrelwgt1 -o ondrelwgt1 -j ACCEPT",
      "iptables -D INPUT -p udp --dport 51820 -m comment --comment ondrel-cluster:ondrelwgt1 -j ACCEPT",
      "ip link show dev ondrelwgt1",
      "ip link delete dev ondrelwgt1",
  };
  EXPECT_EQ(calls(), expected);
  record r = only(*agent);
  EXPECT_EQ(r.status, "deleted");
  EXPECT_EQ(r.device_name, "");
  EXPECT_EQ(r.applied_generation, 2);
  EXPECT_TRUE(agent->PublicKeys().empty());

  tools_->clear();
  auto observed = agent->ObservationsWithContext(ctx_);
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].status, "deleted");
  EXPECT_TRUE(calls().empty()) << "a deleted record is not looked up on the host";

  ASSERT_TRUE(agent->Reconcile(ctx_, {}));
  EXPECT_TRUE(agent->ObservationsWithContext(ctx_).empty());
  EXPECT_TRUE(loadLedger(ledgerPath())->empty());
}

// Absence from the list is not a request to delete: pruning drops only records already marked
// "deleted", so a short or empty list cannot take down a working network.
TEST_F(NetworkAgentTest, NetworkMissingFromTheListIsLeftAlone) {
  auto agent = makeAgent();
  ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork()}));
  tools_->clear();
  ASSERT_TRUE(agent->Reconcile(ctx_, {}));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(only(*agent).status, "ready");
  EXPECT_EQ(agent->PublicKeys().size(), 1u);
}

TEST_F(NetworkAgentTest, RemovalOfAMissingInterfaceSucceeds) {
  tools_->answer("ip link show", 1, "Device \"ondrelwgt1\" does not exist.");
  auto agent = makeAgent();
  // Port 0 means no listen port is known, so no INPUT rule is deleted. The failed lookup counts as
  // already removed, and "ip link delete" is not run.
  EXPECT_TRUE(agent->removeNetworkLinux(ctx_, "ondrelwgt1", 0));
  std::vector<std::string> expected = {
      "iptables -D FORWARD -i ondrelwgt1 -o ondrelwgt1 -j ACCEPT",
      "ip link show dev ondrelwgt1",
  };
  EXPECT_EQ(calls(), expected);

  tools_->clear();
  // The name is checked before anything else, so not even a firewall rule is touched for an
  // interface the agent would not manage.
  auto refused = agent->removeNetworkLinux(ctx_, "eth0", 51820);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "managed WireGuard interface name is invalid");
  EXPECT_TRUE(calls().empty());
}

TEST_F(NetworkAgentTest, ObservationsReportPeerEndpointsAndKeys) {
  auto agent = makeAgent();
  auto second = validNetwork("nd-0", "ondrelwgt0");
  ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork(), second}));
  // One reading of every interface, an operator's own among them.
  auto peerLine = [](const std::string& name, const std::string& key, const std::string& endpoint) {
    // A peer line of "wg show all dump" has nine tab-separated fields: interface, public key,
    // preshared key, endpoint, allowed IPs, last handshake, bytes received, bytes sent and
    // keepalive. The handshake of 0 means none was completed.
    return name + "\t" + key + "\t(none)\t" + endpoint + "\t10.8.0.2/32\t0\t0\t0\toff\n";
  };
  // Of these three peers one is reported: keyOf(2) has no endpoint yet, and wg0 is in no record.
  // The dump does not list ondrelwgt0 at all, which reads as an interface without peers.
  tools_->answer("wg show all dump", 0,
                 "ondrelwgt1\tPRIVATE=\tPUBLIC=\t51820\toff\n" +
                     peerLine("ondrelwgt1", keyOf(1), "198.51.100.4:51820") + peerLine("ondrelwgt1", keyOf(2), "(none)") +
                     "wg0\tPRIVATE=\tPUBLIC=\t51821\toff\n" + peerLine("wg0", keyOf(5), "198.51.100.9:51820"));

  auto observed = agent->ObservationsWithContext(ctx_);
  ASSERT_EQ(observed.size(), 2u);
  // The list follows the domain ids, so nd-0 comes first although nd-1 was applied first.
  EXPECT_EQ(observed[0].network_domain_id, "nd-0");
  EXPECT_TRUE(observed[0].peer_endpoints.empty());
  EXPECT_EQ(observed[1].network_domain_id, "nd-1");
  ASSERT_EQ(observed[1].peer_endpoints.size(), 1u);
  EXPECT_EQ(observed[1].peer_endpoints[0].endpoint, "198.51.100.4:51820");

  auto keys = agent->PublicKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at("nd-1"), only(*agent).public_key);
  EXPECT_NE(keys.at("nd-0"), keys.at("nd-1"));
}

// The stop is noticed before the first network is looked at, so not even a key pair is made for
// it.
TEST_F(NetworkAgentTest, CancelledReconcileTouchesNothing) {
  auto agent = makeAgent();
  auto stopped = base::Context::withCancel(ctx_);
  stopped->cancel();
  auto reconciled = agent->Reconcile(stopped, {validNetwork()});
  ASSERT_FALSE(reconciled);
  EXPECT_TRUE(base::isCancelled(reconciled.error()));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(agent->PublicKeys().empty());
}

// A stop in the middle of a step must leave the ledger and the agent's memory as they were,
// because a killed tool's failure says nothing about the network. The watcher cancels the context
// as the chosen command runs, and that command answers with exit status 1, as a killed one would
// fail.
TEST_F(NetworkAgentTest, StopDuringAStepStoresNothing) {
  struct stopCase {
    std::string name;
    std::string killedCommand;
    std::function<NetworkDesired()> desired;
    bool appliedBefore;
  };
  auto deleted = [] {
    auto d = validNetwork();
    d.generation = 2;
    d.desired_state = "deleted";
    return d;
  };
  auto changed = [] {
    auto d = validNetwork();
    d.generation = 2;
    d.mtu = 1380;
    return d;
  };
  const std::vector<stopCase> cases = {
      {"first apply", "ip address replace", [] { return validNetwork(); }, false},
      {"changed apply", "ip address replace", changed, true},
      // A killed "ip link show" would read as an interface already gone.
      {"removal", "ip link show", deleted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so each starts without the ledger of the case before; loading
    // a missing file gives an empty ledger, not an error.
    std::filesystem::remove(ledgerPath());
    auto agent = makeAgent();
    if (c.appliedBefore) {
      ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork()}));
    }
    auto before = loadLedger(ledgerPath());
    ASSERT_TRUE(before);

    auto stopping = base::Context::withCancel(ctx_);
    tools_->answer(c.killedCommand, 1, "");
    tools_->watch([&](const std::vector<std::string>& argv) {
      if (testing::joined(argv).starts_with(c.killedCommand)) stopping->cancel();
    });
    auto reconciled = agent->Reconcile(stopping, {c.desired()});
    // The watcher refers to this round's context, so it must go before the round ends. The
    // scripted failure goes too, or the next case's first apply would meet it.
    tools_->watch(nullptr);
    tools_->forget(c.killedCommand);

    ASSERT_FALSE(reconciled);
    EXPECT_TRUE(base::isCancelled(reconciled.error())) << reconciled.error().message();
    auto after = loadLedger(ledgerPath());
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), before->size());
    for (const auto& [domainId, r] : *before) {
      EXPECT_EQ(after->at(domainId).status, r.status);
      EXPECT_EQ(after->at(domainId).applied_generation, r.applied_generation);
      EXPECT_EQ(after->at(domainId).last_error, "");
    }
    // Asks the agent itself as well as the file: a record changed in memory but not saved would
    // show here.
    auto observed = agent->ObservationsWithContext(ctx_);
    ASSERT_EQ(observed.size(), before->size());
    for (const auto& o : observed) EXPECT_EQ(o.status, "ready");
  }
}

// The refused name never enters the record, so the observation has no interface to look up and
// runs no command. The second sync covers the path where a "failed" record without a device
// already exists.
TEST_F(NetworkAgentTest, RefusedInterfaceNameIsNeitherUsedNorReported) {
  // The operator's own WireGuard interface, with a peer of its own.
  tools_->answer("wg show wg0", 0, keyOf(5) + "\t198.51.100.9:51820\n");
  auto desired = validNetwork();
  desired.interface_name = "wg0";
  auto agent = makeAgent();
  ASSERT_TRUE(agent->Reconcile(ctx_, {desired}));
  auto observed = agent->ObservationsWithContext(ctx_);
  ASSERT_TRUE(agent->Reconcile(ctx_, {desired}));

  EXPECT_EQ(calls(), std::vector<std::string>{});
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].status, "failed");
  EXPECT_EQ(observed[0].last_error, "network desired-state identity is invalid");
  EXPECT_TRUE(observed[0].peer_endpoints.empty());
  EXPECT_TRUE(observed[0].peer_paths.empty());
  EXPECT_EQ(only(*agent).interface_name, "");
}

TEST_F(NetworkAgentTest, DomainIdWithAControlCharacterNeverReachesTheLedger) {
  auto agent = makeAgent();
  // The explicit length 5 keeps the NUL, at which a plain literal would end. Such an id is logged
  // and skipped while Reconcile still succeeds, so one bad entry does not hold up the other
  // networks.
  for (std::string id : {std::string("nd-1\0", 5), std::string("nd-\x1b[2J")}) {
    auto desired = validNetwork(id);
    ASSERT_TRUE(agent->Reconcile(ctx_, {desired}));
    desired.desired_state = "deleted";
    ASSERT_TRUE(agent->Reconcile(ctx_, {desired}));
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(agent->ObservationsWithContext(ctx_).empty());
  EXPECT_TRUE(loadLedger(ledgerPath())->empty());
}

// Both names use port 51820, so the old interface has to be gone before the new one is set up. Its
// INPUT rule is found by the port in the record, which is why the record takes the new port only
// after the step.
TEST_F(NetworkAgentTest, RenamedInterfaceReplacesTheOldOne) {
  auto agent = makeAgent();
  ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork()}));
  tools_->clear();

  auto renamed = validNetwork("nd-1", "ondrelwgt2");
  renamed.generation = 2;
  ASSERT_TRUE(agent->Reconcile(ctx_, {renamed}));
  auto lines = calls();
  std::vector<std::string> retired = {
      "iptables -D FORWARD -i ondrelwgt1 -o ondrelwgt1 -j ACCEPT",
      "iptables -D INPUT -p udp --dport 51820 -m comment --comment ondrel-cluster:ondrelwgt1 -j ACCEPT",
      "ip link show dev ondrelwgt1",
      "ip link delete dev ondrelwgt1",
      "ip link show dev ondrelwgt2",
  };
  ASSERT_GE(lines.size(), retired.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + retired.size()), retired);
  for (size_t i = retired.size(); i < lines.size(); ++i) EXPECT_EQ(lines[i].find("ondrelwgt1"), std::string::npos);
  EXPECT_EQ(only(*agent).status, "ready");
  EXPECT_EQ(only(*agent).device_name, "ondrelwgt2");
}

// A failed removal ends the step before the new interface is touched. The record keeps the old
// device name, without which nothing would lead back to that interface.
TEST_F(NetworkAgentTest, OldInterfaceThatCannotBeRemovedStaysRecordedForTheNextTry) {
  auto agent = makeAgent();
  ASSERT_TRUE(agent->Reconcile(ctx_, {validNetwork()}));
  tools_->clear();
  tools_->answer("ip link delete dev ondrelwgt1", 2, "RTNETLINK answers: Device or resource busy\n");

  auto renamed = validNetwork("nd-1", "ondrelwgt2");
  renamed.generation = 2;
  ASSERT_TRUE(agent->Reconcile(ctx_, {renamed}));
  for (const auto& line : calls()) EXPECT_EQ(line.find("ondrelwgt2"), std::string::npos) << line;
  record r = only(*agent);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.last_error,
            "remove old interface ondrelwgt1: ip link delete dev ondrelwgt1 failed: exit status 2: "
            "RTNETLINK answers: Device or resource busy");
  EXPECT_EQ(r.device_name, "ondrelwgt1");

  // Deleting the domain removes the interface the ledger recorded.
  tools_->forget("ip link delete dev ondrelwgt1");
  tools_->clear();
  auto deleted = renamed;
  deleted.generation = 3;
  deleted.desired_state = "deleted";
  ASSERT_TRUE(agent->Reconcile(ctx_, {deleted}));
  // The desired state names ondrelwgt2, but the recorded device takes precedence, so ondrelwgt1 is
  // the one deleted.
  EXPECT_EQ(calls().back(), "ip link delete dev ondrelwgt1");
  EXPECT_EQ(only(*agent).status, "deleted");
}

TEST_F(NetworkAgentTest, LedgerSaveFailureEndsReconcile) {
  // A regular file where the directory belongs makes the save fail even for root, whom file modes
  // would not stop. Unlike a failed tool, which becomes the network's status, this ends Reconcile
  // with an error.
  testsupport::writeFile(dir_.file("state"), "not a directory");
  auto agent = makeAgent();
  EXPECT_FALSE(agent->Reconcile(ctx_, {validNetwork()}));
}

TEST(NetworkAgentNew, RequiresTheToolsAndAReadableLedger) {
  testsupport::TempDir dir;
  Config cfg;
  cfg.StatePath = dir.file("networks.json");
  cfg.WireGuardBinary = "/bin/true";
  cfg.IPBinary = "/bin/true";
  cfg.IPTablesBinary = "/bin/true";
  cfg.SysctlBinary = "/bin/true";
  // No ledger exists yet, and that is a valid start with no records.
  ASSERT_TRUE(New(cfg));

  struct missingTool {
    std::string Config::*field;
    std::string messageStart;
  };
  // Each round breaks one tool through a member pointer and leaves the others valid, so the
  // message must name the right one. The cause has to survive the wrapping, since isNotFound is
  // asked of the outer error.
  for (const auto& c : std::vector<missingTool>{
           {&Config::WireGuardBinary, "network agent requires WireGuard tools (/nonexistent/wg): "},
           {&Config::IPBinary, "network agent requires iproute2 (/nonexistent/wg): "},
           {&Config::IPTablesBinary, "network agent requires iptables: "},
           {&Config::SysctlBinary, "network agent requires sysctl: "},
       }) {
    Config broken = cfg;
    broken.*c.field = "/nonexistent/wg";
    auto agent = New(broken);
    ASSERT_FALSE(agent) << c.messageStart;
    EXPECT_TRUE(agent.error().message().starts_with(c.messageStart)) << agent.error().message();
    EXPECT_TRUE(base::isNotFound(agent.error()));
  }

  // Null records are read as an empty ledger. The cut-off JSON below must stop the agent instead,
  // because starting empty would lose the stored keys.
  testsupport::writeFile(cfg.StatePath, "{\"records\": null}");
  ASSERT_TRUE(New(cfg));
  testsupport::writeFile(cfg.StatePath, "{\"records\": [");
  auto corrupt = New(cfg);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with("decode network ledger: ")) << corrupt.error().message();
  std::filesystem::remove(cfg.StatePath);
  // A directory in the ledger's place exists but cannot be read as a file, so the error must come
  // from reading and not from decoding.
  std::filesystem::create_directory(cfg.StatePath);
  auto unreadable = New(cfg);
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().message().starts_with("decode")) << unreadable.error().message();
}

// A value of nothing but whitespace counts as unset, while any other value is kept exactly,
// surrounding spaces included. StatePath has no default and stays empty.
TEST(NetworkAgentConfig, BlankToolsTakeTheirDefaults) {
  Config cfg;
  cfg.IPBinary = " \t";
  cfg.WireGuardBinary = " /opt/wg ";
  cfg = normalizeConfig(cfg);
  EXPECT_EQ(cfg.IPBinary, "ip");
  EXPECT_EQ(cfg.WireGuardBinary, " /opt/wg ");
  EXPECT_EQ(cfg.IPTablesBinary, "iptables");
  EXPECT_EQ(cfg.SysctlBinary, "sysctl");
  EXPECT_EQ(cfg.WireGuardGoBinary, "wireguard-go");
  EXPECT_EQ(cfg.IfconfigBinary, "ifconfig");
  EXPECT_EQ(cfg.RouteBinary, "route");
  EXPECT_EQ(cfg.RuntimeDir, "/var/run/wireguard");
  EXPECT_EQ(cfg.StatePath, "");
}

TEST(NewKeyPair, ClampsThePrivateKey) {
  auto pair = NewKeyPair();
  ASSERT_TRUE(pair);
  auto raw = base::crypto::base64Decode(pair->privateKey);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 32u);
  // X25519 clamping clears the low three bits of the first byte; in the last byte it clears the
  // top bit and sets the next. A last byte of 0xff becomes 0x7f, and 0x7f & 0xc0 is 0x40.
  EXPECT_EQ(static_cast<uint8_t>((*raw)[0]) & 7, 0);
  EXPECT_EQ(static_cast<uint8_t>((*raw)[31]) & 0xc0, 0x40);
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters.
  EXPECT_EQ(pair->privateKey.size(), 44u);
  EXPECT_TRUE(ValidateKey(pair->publicKey));
}

TEST(WritePrivateKey, WritesTheKeyAsWgReadsIt) {
  auto refused = writePrivateKey("short");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "WireGuard key is invalid");

  // Whitespace around the key is dropped and exactly one newline is written after it. The file
  // belongs to the caller, who has to remove it.
  auto written = writePrivateKey(" " + keyOf(4) + "\n");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(testsupport::readFile(*written), keyOf(4) + "\n");
  EXPECT_EQ(modeOf(*written), 0600u);
  std::filesystem::remove(*written);
}

// The command runner with real programs.
class ToolCommandTest : public ::testing::Test {
 protected:
  std::unique_ptr<Agent> makeAgent(base::Duration limit) {
    Config cfg;
    cfg.StatePath = dir_.file("networks.json");
    // The null runner makes the constructor install the one that starts real programs.
    return std::make_unique<Agent>(normalizeConfig(cfg), recordMap{}, hostSeams{nullptr, nullptr, limit});
  }
  testsupport::TempDir dir_;
};

TEST_F(ToolCommandTest, LongOutputIsCutWithItsMarker) {
  std::string noisy = dir_.file("noisy");
  // Writes 200000 characters to standard output and a newline to standard error, well over the
  // cap, then fails so that the output ends up in the message.
  testsupport::writeScript(noisy, "head -c 200000 /dev/zero | tr '\\0' x\necho >&2\nexit 3\n");
  auto agent = makeAgent(30s);
  auto ran = agent->command(base::Context::background(), noisy, {"all", "the", "bytes"});
  ASSERT_FALSE(ran);
  const std::string& message = ran.error().message();
  std::string prefix = "noisy all the bytes failed: exit status 3: ";
  ASSERT_TRUE(message.starts_with(prefix)) << message.substr(0, 100);
  std::string output = message.substr(prefix.size());
  // The marker is added on top of the cap: 131072 + 12 = 131084 bytes.
  EXPECT_EQ(output.size(), 131072u + std::string_view("\n[truncated]").size());
  EXPECT_TRUE(output.ends_with(std::string(100, 'x') + "\n[truncated]"));
}

TEST_F(ToolCommandTest, HangingToolIsKilledAtTheLimit) {
  std::string stuck = dir_.file("stuck");
  // With exec, sleep takes the shell's place, so the process killed is the one that hangs and no
  // child is left holding the output open.
  testsupport::writeScript(stuck, "echo waiting\nexec sleep 600\n");
  auto agent = makeAgent(300ms);
  auto started = std::chrono::steady_clock::now();
  auto ran = agent->command(base::Context::background(), stuck, {"forever"});
  ASSERT_FALSE(ran);
  // The limit is 300 ms and the sleep 600 s; a bound of 60 s tells them apart even on a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // What the tool printed before it was killed is kept, and the error names the deadline rather
  // than the signal.
  EXPECT_EQ(ran.error().message(), "stuck forever failed: context deadline exceeded: waiting");
  EXPECT_TRUE(base::isDeadlineExceeded(ran.error()));
}

TEST_F(ToolCommandTest, SuccessReturnsTheOutput) {
  auto agent = makeAgent(30s);
  auto ran = agent->command(base::Context::background(), "/bin/echo", {"hello"});
  ASSERT_TRUE(ran);
  // On success the output comes back whole, with the trailing newline that a failure message
  // drops.
  EXPECT_EQ(*ran, "hello\n");
}

}  // namespace
}  // namespace networkagent
