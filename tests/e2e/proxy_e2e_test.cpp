// The agent behind an HTTPS proxy. It runs in a network namespace of its own
// whose one link (a veth pair) leads to the proxy; the Manager has an address
// of its own on the other side that the namespace has no route to, so every
// byte between agent and Manager has to pass the proxy. Nothing leaves the
// machine's own namespaces.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <fmt/ranges.h>

#include "base/certs.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/proc.h"
#include "e2e/fixture.h"
#include "support/connect_proxy.h"
#include "support/https_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::eventually;

constexpr const char* kIp = "/usr/sbin/ip";
// Goes into the proxy URL and the expected authorization header, and is searched for in the
// agent's output.
const std::string kProxySecret = "pr0xy-s3cret";

// Runs ip without a shell, so each argument arrives as it stands. Callers have to look at both the
// status, for a run that failed as such, and the exit code, for a command that ip refused.
base::proc::Outcome runIp(std::vector<std::string> args) {
  base::proc::Options options;
  options.argv = {kIp};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.timeLimit = 30s;
  return base::proc::run(options);
}

// A namespace linked to ours by a veth pair on 10.213.N.0/30: the proxy
// listens on .1 (our side), the agent has .2; the Manager's .5 sits on our
// side too, outside the namespace's only route.
class isolatedNamespace {
 public:
  isolatedNamespace() {
    const std::string id = std::to_string(::getpid() % 100000);
    const std::string subnet = "10.213." + std::to_string(::getpid() % 250 + 1) + ".";
    name_ = "ondrel-px-" + id;
    outer_ = "opx" + id + "o";
    proxyAddress_ = subnet + "1";
    managerAddress_ = subnet + "5";
    // The order matters: the namespace must exist before the peer is created in it, and both ends
    // before they get addresses. The /30 covers .0 to .3 only, and no default route is added, so
    // .5 is out of reach from inside.
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", name_},
        {"link", "add", outer_, "type", "veth", "peer", "name", "opx" + id + "i", "netns", name_},
        {"addr", "add", proxyAddress_ + "/30", "dev", outer_},
        {"addr", "add", managerAddress_ + "/32", "dev", outer_},
        {"link", "set", outer_, "up"},
        {"-n", name_, "addr", "add", subnet + "2/30", "dev", "opx" + id + "i"},
        {"-n", name_, "link", "set", "opx" + id + "i", "up"},
        {"-n", name_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      auto outcome = runIp(step);
      // The first step that fails ends the setup and is kept for the skip message. The constructor
      // still returns normally, so the destructor runs and removes what had been created.
      if (outcome.status && outcome.exitCode == 0) continue;
      failure_ = fmt::format("ip {}: {}{}", fmt::join(step, " "), outcome.errorOutput,
                             outcome.status ? "" : outcome.status.error().message());
      return;
    }
  }
  ~isolatedNamespace() {
    // The outcomes are ignored, since after a partial setup either object may be missing.
    runIp({"link", "del", outer_});  // takes its peer along
    runIp({"netns", "del", name_});
  }

  const std::string& failure() const { return failure_; }
  const std::string& name() const { return name_; }
  const std::string& proxyAddress() const { return proxyAddress_; }
  const std::string& managerAddress() const { return managerAddress_; }

 private:
  std::string name_;
  std::string outer_;
  std::string proxyAddress_;
  std::string managerAddress_;
  std::string failure_;
};

TEST_F(EndToEndTest, EveryManagerConnectionPassesTheProxyFromTheEnvironment) {
  if (::geteuid() != 0 || ::access(kIp, X_OK) != 0) GTEST_SKIP() << "needs root and " << kIp << " for a network namespace";
  isolatedNamespace ns;
  if (!ns.failure().empty()) GTEST_SKIP() << "cannot create a network namespace: " << ns.failure();

  // The Manager listens on the address that the namespace cannot route to, and port 0 lets the
  // system choose the port, which is read back for the proxy check below.
  ASSERT_TRUE(startManager({}, ns.managerAddress() + ":0").ready());
  // The artifact server is known to the proxy only, by name.
  base::certs::KeyAndCert managerCA{testsupport::readFile(manager().caPath()),
                                    testsupport::readFile(dataDir() + "/ca-key.pem")};
  // Issued by the Manager's own CA. The certificate names localhost and not artifacts.test,
  // matching the --tls-server-name that the agent is given.
  base::certs::CertOptions certOptions;
  certOptions.commonName = "artifacts";
  certOptions.dnsNames = {"localhost"};
  certOptions.serverAuth = true;
  auto artifactCert = base::certs::issue(managerCA, certOptions);
  ASSERT_TRUE(artifactCert) << artifactCert.error().message();
  const std::string artifact = testsupport::readFile(testsupport::builtProgram("ondrel-server-agent"));
  // Atomic because the server's handler raises it while the test reads it. It and the artifact are
  // declared before the server, whose handler refers to both.
  std::atomic<int> downloads{0};
  testsupport::HttpsServer artifacts({artifactCert->certPem, artifactCert->keyPem, "", 0},
                                     [&](const testsupport::HttpRequest&) {
                                       ++downloads;
                                       return testsupport::HttpReply{200, {}, artifact};
                                     });
  testsupport::ConnectProxy proxy(
      {ns.proxyAddress(), 0, {{"artifacts.test:443", "127.0.0.1:" + std::to_string(artifacts.port())}}});

  // The agent runs from a copy (the upgrade replaces it) inside the namespace.
  const std::string installed = dir_.file("bin/ondrel-server-agent");
  std::filesystem::create_directories(dir_.file("bin"));
  std::filesystem::copy_file(testsupport::builtProgram("ondrel-server-agent"), installed);
  std::filesystem::permissions(installed, std::filesystem::perms(0755));
  const std::string launcher = dir_.file("bin/in-namespace");
  // Clearing NO_PROXY keeps an inherited setting from exempting a host. Each exec replaces the
  // process before it, so the one the fixture started and later stops is the agent itself.
  testsupport::writeScript(launcher, fmt::format("unset NO_PROXY no_proxy HTTP_PROXY http_proxy\n"
                                                 "export HTTPS_PROXY={}\n"
                                                 "exec {} netns exec {} {} \"$@\"\n",
                                                 proxy.url("agent:" + kProxySecret), kIp, ns.name(), installed));

  // The agent gets the public half under the name "test-key"; the private half signs the artifact
  // below, and the payload's key_id has to repeat that name.
  auto signingKey = base::crypto::ed25519::generate();
  auto publicKey = base::crypto::ed25519::publicKeyFromPrivate(*signingKey);
  agentOptions settings;
  settings.program = launcher;
  settings.extraArgs = {"--tls-server-name", "localhost", "--artifact-trust-key",
                        "test-key=" + base::crypto::base64Encode(*publicKey)};
  auto& agent = startAgent(settings);

  // Enrollment, heartbeats and the control websocket.
  auto server = awaitHeartbeats(2);
  ASSERT_TRUE(server);
  // Heartbeats alone do not show that the websocket is up, so it is awaited separately before an
  // operation is sent.
  ASSERT_TRUE(eventually([&] { return manager().server(server->id) && manager().server(server->id)->connected; }, 30s));

  // An artifact download.
  auto digest = base::crypto::sha256(artifact);
  // The signature covers the 32 raw bytes of the digest, not the hexadecimal text that the payload
  // carries after "sha256:".
  auto signature =
      base::crypto::ed25519::sign(*signingKey, std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  std::string payload;
  base::json::Writer w(payload);
  w.beginObject();
  w.field("program", "server-agent");
  w.field("version", "0.2.13");
  w.field("source_url", "https://artifacts.test/ondrel-server-agent");
  w.field("digest", "sha256:" + base::crypto::hexEncode(digest));
  w.field("signature", base::crypto::base64Encode(*signature));
  w.field("key_id", "test-key");
  w.endObject();
  auto upgraded = manager().adminCommand({"operation", server->id, "agent.upgrade", "--payload", payload, "--timeout", "60s"});
  ASSERT_EQ(upgraded.exitCode, 0) << upgraded.output << upgraded.errorOutput;
  EXPECT_THAT(upgraded.output, HasSubstr("\"succeeded\""));
  EXPECT_EQ(downloads.load(), 1);

  // A CONNECT request names its target as host:port, so this is the exact text the proxy records
  // for the Manager.
  const std::string managerTarget = ns.managerAddress() + ":" + std::to_string(manager().port());
  size_t toManager = 0;
  size_t toArtifacts = 0;
  for (const auto& request : proxy.requests()) {
    EXPECT_EQ(request.method, "CONNECT") << request.target;
    EXPECT_EQ(request.proxyAuthorization, "Basic " + base::crypto::base64Encode("agent:" + kProxySecret));
    if (request.target == managerTarget) ++toManager;
    if (request.target == "artifacts.test:443") ++toArtifacts;
  }
  // A lower bound, because heartbeats go on during the upgrade, while the artifact is fetched
  // exactly once.
  EXPECT_GE(toManager, 4u) << "enrollment, two heartbeats and the websocket";
  EXPECT_EQ(toArtifacts, 1u);
  // The password is in the agent's environment as part of the proxy URL and must not show up in
  // its log.
  EXPECT_THAT(agent.process().output(), Not(HasSubstr(kProxySecret)));
}

}  // namespace
}  // namespace e2e
