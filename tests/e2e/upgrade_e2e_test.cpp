// A signed upgrade through the dev Manager: the real agent stages a new
// program from HTTPS on loopback, answers, and re-executes in place.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/certs.h"
#include "base/crypto.h"
#include "base/json.h"
#include "e2e/fixture.h"
#include "support/https_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::eventually;

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(EndToEndTest, SignedUpgradeReplacesTheProgramBehindItsLinkAndRestartsInPlace) {
  ASSERT_TRUE(startManager().ready());

  // The agent runs from a copy reached through a link, so the build stays untouched.
  const std::string installed = dir_.file("bin/ondrel-server-agent");
  const std::string link = dir_.file("ondrel-server-agent");
  std::filesystem::create_directories(dir_.file("bin"));
  std::filesystem::copy_file(testsupport::builtProgram("ondrel-server-agent"), installed);
  std::filesystem::permissions(installed, std::filesystem::perms(0755));
  std::filesystem::create_symlink(installed, link);

  // The artifact: a second copy, served over HTTPS with a certificate of the Manager's CA.
  const std::string artifact = testsupport::readFile(testsupport::builtProgram("ondrel-server-agent"));
  auto digest = base::crypto::sha256(artifact);
  std::string digestBytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  auto signingKey = base::crypto::ed25519::generate();
  ASSERT_TRUE(signingKey);
  auto signature = base::crypto::ed25519::sign(*signingKey, digestBytes);
  auto publicKey = base::crypto::ed25519::publicKeyFromPrivate(*signingKey);
  ASSERT_TRUE(signature && publicKey);

  base::certs::KeyAndCert managerCA{testsupport::readFile(manager().caPath()),
                                    testsupport::readFile(dataDir() + "/ca-key.pem")};
  base::certs::CertOptions options;
  options.commonName = "artifacts";
  options.ipAddresses = {"127.0.0.1"};
  options.serverAuth = true;
  auto serverCert = base::certs::issue(managerCA, options);
  ASSERT_TRUE(serverCert) << serverCert.error().message();
  std::atomic<int> downloads{0};
  testsupport::HttpsServer artifacts({serverCert->certPem, serverCert->keyPem, "", 0},
                                     [&](const testsupport::HttpRequest&) {
                                       ++downloads;
                                       return testsupport::HttpReply{200, {}, artifact};
                                     });

  agentOptions agentSettings;
  agentSettings.program = link;
  agentSettings.extraArgs = {"--artifact-trust-key", "test-key=" + base::crypto::base64Encode(*publicKey)};
  auto& agent = startAgent(agentSettings);
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);
  ASSERT_TRUE(eventually([&] { return manager().server(server->id) && manager().server(server->id)->connected; }, 30s));
  const pid_t pid = agent.process().pid();
  const ino_t before = inodeOf(installed);

  std::string payload;
  base::json::Writer w(payload);
  w.beginObject();
  w.field("program", "server-agent");
  w.field("version", "0.2.13");
  w.field("source_url", artifacts.url("/ondrel-server-agent"));
  w.field("digest", "sha256:" + base::crypto::hexEncode(digest));
  w.field("signature", base::crypto::base64Encode(*signature));
  w.field("key_id", "test-key");
  w.endObject();
  auto upgraded = manager().adminCommand({"operation", server->id, "agent.upgrade", "--payload", payload, "--timeout", "60s"});
  ASSERT_EQ(upgraded.exitCode, 0) << upgraded.output << upgraded.errorOutput;
  EXPECT_THAT(upgraded.output, HasSubstr("\"succeeded\""));
  EXPECT_THAT(upgraded.output, HasSubstr("control binary replaced at " + installed));
  EXPECT_EQ(downloads.load(), 1);

  // The link stays, its target is a new file, the old one is kept beside it.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(inodeOf(installed), before);
  EXPECT_EQ(inodeOf(installed + ".previous"), before);
  // The same process runs the new program and goes on heartbeating as the same server.
  EXPECT_TRUE(agent.process().running());
  EXPECT_EQ(agent.process().pid(), pid);
  int64_t beats = manager().server(server->id)->heartbeats;
  EXPECT_TRUE(eventually([&] { return manager().server(server->id)->heartbeats >= beats + 2; }, 30s));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"), installed);
  EXPECT_EQ(manager().servers().size(), 1u);
}

}  // namespace
}  // namespace e2e
