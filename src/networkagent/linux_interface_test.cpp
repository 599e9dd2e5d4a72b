// The WireGuard interface steps against the real wg, ip, iptables and sysctl
// inside a network namespace of the test's own, with wireguard-go serving
// the interface.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "networkagent/agent.h"
#include "networkagent/testing/desired.h"
#include "networkagent/testing/netns.h"
#include "networkagent/wg_uapi.h"
#include "support/child_process.h"
#include "support/testsupport.h"

namespace networkagent {
namespace {

using namespace std::chrono_literals;
using testing::keyOf;

// The peers' endpoint: an address the test puts on the namespace's loopback.
constexpr std::string_view kEndpointAddress = "10.99.0.1";

// Values stay as wg prints them, so tests compare with texts such as "(none)" and "off".
struct peerLine {
  std::string endpoint;
  std::string allowedIPs;
  std::string keepalive;
};

// Peers are keyed by public key. The private key from the dump is left out on purpose, so no
// failure message can print it.
struct wireGuardView {
  std::string publicKey;
  std::string listenPort;
  std::map<std::string, peerLine> peers;
};

// Tells the dump's lines apart by their number of fields: four for the interface, eight for a
// peer. A failed command is recorded without stopping the test, and the view then holds whatever
// could be parsed.
wireGuardView readWireGuard(const testing::networkNamespace& ns, const std::string& name) {
  wireGuardView view;
  auto shown = ns.exec({"wg", "show", name, "dump"});
  // The dump holds the private key: only the failure's cause is reported.
  if (!shown.status) ADD_FAILURE() << "wg show " << name << " dump: " << shown.status.error().message();
  auto lines = base::splitLines(shown.output);
  // Lines of other lengths (a warning on standard error) are skipped.
  for (auto line : lines) {
    std::vector<std::string> fields;
    for (auto f : base::splitFields(line)) fields.emplace_back(f);
    // Field 0 is the private key and is skipped; fields 1 and 2 are the public key and the port.
    // Only the first such line counts.
    if (fields.size() == 4 && view.publicKey.empty()) {
      view.publicKey = fields[1];
      view.listenPort = fields[2];
    } else if (fields.size() == 8) {
      // Of a peer's eight fields, 0 is its key, 2 the endpoint, 3 the allowed addresses and 7 the
      // keepalive.
      view.peers[fields[0]] = {fields[2], fields[3], fields[7]};
    }
  }
  return view;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". Tests use the count to tell one rule from a duplicate.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Gives each test its own namespace, a wireguard-go already serving the interface, and an agent
// whose tools are wrapped for that namespace. As the interface exists beforehand, the first apply
// takes it over instead of adding a link.
class LinuxInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves the pointers null. TearDown still runs, and resetting a null pointer does
    // nothing.
    if (auto reason = testing::namespaceTestsUnavailable()) GTEST_SKIP() << *reason;
    ns_ = std::make_unique<testing::networkNamespace>();
    ASSERT_TRUE(ns_->ok());
    // Makes the peer's endpoint a local address, so packets sent to it stay inside the namespace.
    ASSERT_TRUE(ns_->exec({"ip", "address", "add", std::string(kEndpointAddress) + "/32", "dev", "lo"}).status);
    name_ = testing::uniqueInterfaceName();
    wireguard_ = std::make_unique<testing::userspaceWireGuard>(*ns_, name_, dir_.path());
    ASSERT_TRUE(wireguard_->ready()) << "wireguard-go did not bring up " << name_;
    auto agent = New(ns_->wrappedTools(dir_.path(), dir_.file("networks.json")));
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);
  }

  // The WireGuard process was started with a reference to the namespace, so it goes first.
  void TearDown() override {
    wireguard_.reset();
    ns_.reset();
  }

  // The two peers cover opposite cases: the first has an endpoint, the second has none but carries
  // a second route and its own keepalive. Callers raise the generation to have the same network
  // applied again.
  NetworkDesired relayNetwork(int64_t generation) const {
    auto desired = testing::validNetwork("nd-linux", name_);
    desired.generation = generation;
    desired.role = "relay";
    desired.mtu = 1380;
    desired.peers[0].endpoint = std::string(kEndpointAddress) + ":51999";
    auto second = testing::validPeer(2, "10.8.0.3/32");
    second.allowed_ips.push_back("10.8.5.0/24");
    second.endpoint.clear();
    second.persistent_keepalive_seconds = 10;
    desired.peers.push_back(second);
    return desired;
  }

  // Loads the file anew on each call, so it shows what the agent has saved and not what it holds
  // in memory.
  record ledgerRecord() const { return loadLedger(dir_.file("networks.json"))->at("nd-linux"); }

  // Everything the apply sets, for comparing two applies: sorted lines, as
  // wg lists peers in no fixed order. The link-local address the kernel adds
  // when a TUN device goes up is not the agent's.
  std::string hostState() const {
    std::string all = ns_->output({"ip", "-o", "address", "show", "dev", name_}) +
                      ns_->output({"ip", "link", "show", "dev", name_}) +
                      ns_->output({"wg", "show", name_, "allowed-ips"}) + ns_->output({"wg", "show", name_, "endpoints"}) +
                      ns_->output({"wg", "show", name_, "persistent-keepalive"}) + ns_->output({"iptables", "-S"});
    std::vector<std::string> lines;
    for (auto line : base::splitLines(all)) {
      if (line.find("scope link") == std::string_view::npos) lines.emplace_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }

  // Declared first and so destroyed last, after the agent and the process that were given paths
  // inside it.
  testsupport::TempDir dir_;
  std::unique_ptr<testing::networkNamespace> ns_;
  std::string name_;
  std::unique_ptr<testing::userspaceWireGuard> wireguard_;
  std::unique_ptr<Agent> agent_;
  base::ContextPtr ctx_ = base::Context::background();
};

// Takes one network through four generations: relay, the same again, peer with one peer fewer, and
// deleted. Each stage starts from the host state the last one left, so their order matters.
TEST_F(LinuxInterfaceTest, AppliesConvergesAndRemoves) {
  ASSERT_TRUE(ns_->exec({"ip", "address", "add", "10.8.77.7/16", "dev", name_}).status);

  ASSERT_TRUE(agent_->Reconcile(ctx_, {relayNetwork(1)}));
  record applied = ledgerRecord();
  // Stops here with the recorded error, as the checks below would only show its consequences.
  ASSERT_EQ(applied.status, "ready") << applied.last_error;

  // Addresses (the stale one gone), MTU and up state.
  std::string addresses = ns_->output({"ip", "-o", "address", "show", "dev", name_});
  EXPECT_NE(addresses.find("inet 10.8.0.1/16"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("10.8.77.7"), std::string::npos) << addresses;
  std::string link = ns_->output({"ip", "link", "show", "dev", name_});
  EXPECT_NE(link.find("mtu 1380"), std::string::npos) << link;
  // The comma keeps the separate LOWER_UP flag from matching.
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;

  // Key, port and peers.
  auto wg = readWireGuard(*ns_, name_);
  EXPECT_EQ(wg.publicKey, applied.public_key);
  EXPECT_EQ(wg.listenPort, "51820");
  // Must come before the lookups below, since operator[] adds an empty entry for a missing key and
  // would change the count.
  ASSERT_EQ(wg.peers.size(), 2u);
  EXPECT_EQ(wg.peers[keyOf(1)].endpoint, "10.99.0.1:51999");
  EXPECT_EQ(wg.peers[keyOf(1)].allowedIPs, "10.8.0.2/32");
  EXPECT_EQ(wg.peers[keyOf(1)].keepalive, "25");
  EXPECT_EQ(wg.peers[keyOf(2)].endpoint, "(none)");
  EXPECT_EQ(wg.peers[keyOf(2)].keepalive, "10");
  // Only searched for, because this peer has two routes and the test relies on no order between
  // them.
  EXPECT_NE(wg.peers[keyOf(2)].allowedIPs.find("10.8.5.0/24"), std::string::npos);

  // Firewall rules with their comment, and forwarding for a relay.
  std::string rules = ns_->output({"iptables", "-S"});
  // This is the form iptables -S prints, not the one the agent passes: iptables adds "-m udp" and
  // puts the comment in quotes.
  std::string inputRule = "-A INPUT -p udp -m udp --dport 51820 -m comment --comment \"ondrel-cluster:" + name_ +
                          "\" -j ACCEPT";
  std::string forwardRule = "-A FORWARD -i " + name_ + " -o " + name_ + " -j ACCEPT";
  EXPECT_EQ(occurrences(rules, inputRule), 1u) << rules;
  EXPECT_EQ(occurrences(rules, forwardRule), 1u) << rules;
  EXPECT_EQ(base::trimSpace(ns_->output({"sysctl", "-n", "net.ipv4.ip_forward"})), "1");

  // What the agent observes through the same tools.
  auto observed = agent_->ObservationsWithContext(ctx_);
  ASSERT_EQ(observed.size(), 1u);
  // One entry for two peers, as the second has no endpoint to report.
  ASSERT_EQ(observed[0].peer_endpoints.size(), 1u);
  EXPECT_EQ(observed[0].peer_endpoints[0].endpoint, "10.99.0.1:51999");

  // A second full apply changes nothing.
  std::string before = hostState();
  ASSERT_TRUE(agent_->Reconcile(ctx_, {relayNetwork(2)}));
  // An apply that was skipped would leave the host unchanged as well. The recorded generation
  // shows that the second one really went through.
  ASSERT_EQ(ledgerRecord().applied_generation, 2);
  EXPECT_EQ(hostState(), before);

  // Relay to peer: the forward rule goes, forwarding stays; a dropped peer goes.
  auto peerNetwork = relayNetwork(3);
  peerNetwork.role = "peer";
  peerNetwork.peers.pop_back();
  ASSERT_TRUE(agent_->Reconcile(ctx_, {peerNetwork}));
  ASSERT_EQ(ledgerRecord().status, "ready") << ledgerRecord().last_error;
  rules = ns_->output({"iptables", "-S"});
  EXPECT_EQ(occurrences(rules, forwardRule), 0u) << rules;
  EXPECT_EQ(occurrences(rules, inputRule), 1u) << rules;
  // The setting made by the relay stage outlives the change of role.
  EXPECT_EQ(base::trimSpace(ns_->output({"sysctl", "-n", "net.ipv4.ip_forward"})), "1");
  EXPECT_EQ(readWireGuard(*ns_, name_).peers.size(), 1u);

  // Removal deletes the rules and the interface.
  auto deleted = peerNetwork;
  deleted.generation = 4;
  deleted.desired_state = "deleted";
  ASSERT_TRUE(agent_->Reconcile(ctx_, {deleted}));
  EXPECT_EQ(ledgerRecord().status, "deleted") << ledgerRecord().last_error;
  rules = ns_->output({"iptables", "-S"});
  // Searches for the comment prefix alone, so a leftover rule for any port or interface would
  // show.
  EXPECT_EQ(rules.find("ondrel-cluster:"), std::string::npos) << rules;
  EXPECT_FALSE(ns_->exec({"ip", "link", "show", "dev", name_}).status);
  // wireguard-go ends by itself once its interface is deleted, but not at once, hence the wait.
  EXPECT_TRUE(testsupport::eventually([&] { return wireguard_->exited(); }, 20s));

  // Removing again finds nothing to do and still succeeds.
  EXPECT_TRUE(agent_->removeNetworkLinux(ctx_, name_, 51820));
}

// The path passes read and write wireguard-go through its control socket:
// what they read is what wg shows, and what they write wg shows after.
TEST_F(LinuxInterfaceTest, ControlSocketReadsAndWritesWhatWgShows) {
  ASSERT_TRUE(agent_->Reconcile(ctx_, {relayNetwork(1)}));
  ASSERT_EQ(ledgerRecord().status, "ready") << ledgerRecord().last_error;
  auto socket = userspaceSocketPath(agent_->config().RuntimeDir, name_);
  ASSERT_TRUE(socket) << "wireguard-go serves no socket under " << agent_->config().RuntimeDir;

  // Opens a new connection for each request, with ten seconds for the exchange and a limit of 1 <<
  // 20 (1,048,576) bytes on the reply. A failure is recorded and gives an empty text.
  auto exchange = [&](const std::string& request) {
    auto connection = connectUserspace(*socket);
    EXPECT_TRUE(connection) << connection.error().message();
    if (!connection) return std::string();
    auto ctx = base::Context::withTimeout(ctx_, 10s);
    auto reply = exchangeUserspace(ctx, *connection, request, 1 << 20);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply.value_or("");
  };
  // The blank line, hence the second newline, ends a request in WireGuard's socket protocol.
  auto overSocket = parseUserspaceGet(exchange("get=1\n\n"));
  ASSERT_TRUE(overSocket) << overSocket.error().message();
  auto dumped = ns_->exec({"wg", "show", name_, "dump"});
  ASSERT_TRUE(dumped.status);
  shownInterface byWg = ParseInterfaceDump(dumped.output);
  ASSERT_EQ(overSocket->peers.size(), 2u);
  // Walks the peers wg reports. A key missing from the socket's answer makes at() throw, which
  // fails the test.
  for (const auto& [key, peer] : byWg.peers) {
    SCOPED_TRACE(key);
    const shownPeer& read = overSocket->peers.at(key);
    EXPECT_EQ(read.endpoint, peer.endpoint);
    EXPECT_EQ(read.allowedIPs, peer.allowedIPs);
    EXPECT_EQ(read.keepaliveSeconds, peer.keepaliveSeconds);
    // Only whole seconds are compared, as the dump prints no finer time.
    EXPECT_EQ(read.latestHandshake.unixSeconds, peer.latestHandshake.unixSeconds);
  }

  // The words are those of a wg set command after the interface name. Each value differs from what
  // the apply set: a second route, an IPv6 endpoint in place of IPv4, and keepalive off in place
  // of 25.
  auto request = userspaceSetRequest({"peer", keyOf(1), "allowed-ips", "10.8.0.2/32,10.8.9.0/24", "endpoint",
                                      "[fd00::1]:51998", "persistent-keepalive", "off"});
  ASSERT_TRUE(request);
  EXPECT_TRUE(checkUserspaceSet(exchange(*request)));
  // Read back through wg, so the write is checked by a tool other than the one that made it.
  auto wg = readWireGuard(*ns_, name_);
  EXPECT_EQ(wg.peers[keyOf(1)].endpoint, "[fd00::1]:51998");
  EXPECT_EQ(wg.peers[keyOf(1)].allowedIPs, "10.8.0.2/32,10.8.9.0/24");
  EXPECT_EQ(wg.peers[keyOf(1)].keepalive, "off");
  EXPECT_EQ(wg.peers.size(), 2u) << "the other peer is left alone";
}

// A killed test run leaves its namespaces: the next run removes those whose
// maker is gone, and leaves a live process's and other names alone.
TEST(NamespaceLeftoversTest, ThoseOfADeadTestProcessGoOthersStay) {
  if (auto reason = testing::namespaceTestsUnavailable()) GTEST_SKIP() << *reason;
  pid_t child = ::fork();
  // _exit leaves without running the exit handlers or flushing the output buffers inherited from
  // the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an ended child still holds its pid and would look alive.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The maker's pid stands in the name before a number: for child 4321 this is
  // "ondrel-test-4321-0".
  const std::string dead = "ondrel-test-" + std::to_string(child) + "-0";
  const std::string live = "ondrel-test-" + std::to_string(::getpid()) + "-9999";
  // Carries the dead pid under another prefix, so a cleanup that looked at the pid alone would
  // wrongly take it.
  const std::string other = "ondrel-probe-leftover-" + std::to_string(child);
  auto ip = [](std::vector<std::string> args) {
    base::proc::Options options;
    options.argv = {*base::proc::lookPath("ip"), "netns"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return base::proc::run(options).status.has_value();
  };
  // ip netns keeps an entry in this directory for each named namespace.
  auto present = [](const std::string& name) { return std::filesystem::exists("/run/netns/" + name); };
  for (const auto& name : {dead, live, other}) ASSERT_TRUE(ip({"add", name})) << name;

  testing::removeNamespacesOfDeadTests();
  EXPECT_FALSE(present(dead));
  EXPECT_TRUE(present(live));
  EXPECT_TRUE(present(other));
  // Reached even when a check above fails, since those are EXPECTs, so no namespace made here is
  // left on the host.
  for (const auto& name : {dead, live, other}) {
    if (present(name)) ip({"del", name});
  }
}

}  // namespace
}  // namespace networkagent

namespace networkagent {
namespace {

// Two hosts, each a namespace with its own agent, joined by a veth pair:
// once each knows the other's public key, WireGuard completes a handshake
// and both report where the other is.
class TwoHostsTest : public ::testing::Test {
 protected:
  // One side of the pair. The WireGuard process and the agent both work inside this side's
  // namespace.
  struct host {
    std::unique_ptr<testing::networkNamespace> ns;
    std::string name;
    std::unique_ptr<testing::userspaceWireGuard> wireguard;
    std::unique_ptr<Agent> agent;
  };

  void SetUp() override {
    if (auto reason = testing::namespaceTestsUnavailable()) GTEST_SKIP() << *reason;
    // Both namespaces have to exist before the veth pair can join them, so the rest of the setup
    // waits for a second loop.
    for (auto* h : {&a_, &b_}) {
      h->ns = std::make_unique<testing::networkNamespace>();
      ASSERT_TRUE(h->ns->ok());
    }
    ASSERT_TRUE(testing::linkNamespaces(*a_.ns, "192.0.2.1/24", *b_.ns, "192.0.2.2/24"));
    int index = 0;
    for (auto* h : {&a_, &b_}) {
      h->name = testing::uniqueInterfaceName();
      h->wireguard = std::make_unique<testing::userspaceWireGuard>(*h->ns, h->name, dir_.path());
      ASSERT_TRUE(h->wireguard->ready());
      // Separate directories, tools-0 and tools-1, give each agent its own ledger and so its own
      // key pair.
      std::string tools = dir_.file("tools-" + std::to_string(index++));
      std::filesystem::create_directories(tools);
      auto agent = New(h->ns->wrappedTools(tools, tools + "/networks.json"));
      ASSERT_TRUE(agent) << agent.error().message();
      h->agent = std::move(*agent);
    }
  }

  void TearDown() override {
    for (auto* h : {&a_, &b_}) {
      h->wireguard.reset();
      h->ns.reset();
    }
  }

  // This host at `address`, with the other one as its only peer.
  static NetworkDesired overlay(const host& self, const std::string& address, const std::string& peerKey,
                                const std::string& peerAddress, const std::string& peerEndpoint) {
    auto desired = testing::validNetwork("nd-pair", self.name);
    // Without a peer key this is the first generation; with one it is the second, so the agent
    // sees a newer network.
    desired.generation = peerKey.empty() ? 1 : 2;
    desired.addresses = {address + "/16"};
    desired.peers.clear();
    if (!peerKey.empty()) {
      NetworkPeerDesired peer;
      peer.public_key = peerKey;
      peer.allowed_ips = {peerAddress + "/32"};
      peer.endpoint = peerEndpoint;
      peer.path = "direct";
      // A keepalive each second makes the host send by itself, which starts the handshake without
      // any traffic on the overlay.
      peer.persistent_keepalive_seconds = 1;
      desired.peers.push_back(peer);
    }
    return desired;
  }

  testsupport::TempDir dir_;
  host a_, b_;
  base::ContextPtr ctx_ = base::Context::background();
};

// Needs two rounds: an agent's public key is known only after its first apply, and the other host
// needs that key to name it as a peer.
TEST_F(TwoHostsTest, PeersHandshakeAndReportEachOther) {
  ASSERT_TRUE(a_.agent->Reconcile(ctx_, {overlay(a_, "10.8.0.1", "", "", "")}));
  ASSERT_TRUE(b_.agent->Reconcile(ctx_, {overlay(b_, "10.8.0.2", "", "", "")}));
  std::string keyA = a_.agent->PublicKeys().at("nd-pair");
  std::string keyB = b_.agent->PublicKeys().at("nd-pair");

  // The endpoints are the veth addresses, while 10.8.0.x exists only inside the tunnel.
  ASSERT_TRUE(a_.agent->Reconcile(ctx_, {overlay(a_, "10.8.0.1", keyB, "10.8.0.2", "192.0.2.2:51820")}));
  ASSERT_TRUE(b_.agent->Reconcile(ctx_, {overlay(b_, "10.8.0.2", keyA, "10.8.0.1", "192.0.2.1:51820")}));
  for (auto* h : {&a_, &b_}) {
    auto observed = h->agent->ObservationsWithContext(ctx_);
    ASSERT_EQ(observed.size(), 1u);
    ASSERT_EQ(observed[0].status, "ready") << observed[0].last_error;
  }

  // Fatal, because what B reports below is meant to be read after a handshake.
  ASSERT_TRUE(testsupport::eventually([&] { return a_.agent->latestHandshakes(ctx_, a_.name).contains(keyB); }, 30s))
      << "no handshake between the two hosts";
  EXPECT_TRUE(testsupport::eventually([&] { return b_.agent->latestHandshakes(ctx_, b_.name).contains(keyA); }, 30s));
  auto seenByB = b_.agent->ObservationsWithContext(ctx_)[0].peer_endpoints;
  ASSERT_EQ(seenByB.size(), 1u);
  EXPECT_EQ(seenByB[0].public_key, keyA);
  EXPECT_EQ(seenByB[0].endpoint, "192.0.2.1:51820");
}

}  // namespace
}  // namespace networkagent
