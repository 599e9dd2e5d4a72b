// Secrets stay secret through a whole life: enrollment, heartbeats, a shell,
// an operation, a gateway request and an upgrade with the dev Manager. Every
// log line, every command line seen while it runs and every file the agent
// wrote is searched for the connection token, the device private key, the
// gateway key and the artifact signing key.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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

// Drives one agent through a run in which it handles real keys and tokens, while a background
// thread samples /proc for command lines. The secrets are then gathered into one map, and that map
// drives each search: the agent's output, the sampled command lines, the status file and the files
// on disk. Sampling has to begin before the Manager starts. The agent has to be stopped before its
// output and files are searched, so that neither changes during the search.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Records the command line of every process it sees, sampling until stopped,
// so short-lived children (the shell, the operation's commands) count too.
class commandLineWatch {
 public:
  // The thread starts sampling during construction, so declaring the object is enough to begin the
  // watch.
  commandLineWatch()
      : thread_([this] {
          // The flag is read between samples, so finish waits for at most one pass over /proc and
          // one sleep.
          while (!stop_) {
            sample();
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  // A failed ASSERT returns from the test early. Joining here matters then, because destroying a
  // joinable std::thread ends the program.
  ~commandLineWatch() { finish(); }

  // Can be called twice: after the first join the thread is no longer joinable. The test calls it
  // before reading the results and the destructor calls it again.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy made under the lock, so a caller can iterate over it while the sampler is still
  // inserting.
  std::set<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void sample() {
    // With an error code, a /proc that can't be opened gives an empty range instead of an
    // exception on the sampler thread, which would end the program.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // Process directories have names made of digits alone: "1234" is kept, "self" and "sys" are
      // skipped.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process can exit between the listing and this read, and kernel threads have no command
      // line. Both come back as an empty string and are skipped.
      std::string commandLine = readAll(entry.path() / "cmdline");
      if (commandLine.empty()) continue;
      // Taken after the file is read, so seen() never waits for /proc. The set keeps one copy
      // however often a process is sampled. Arguments stay in one string with NUL bytes between
      // them, so a secret inside one argument is still found as a substring.
      std::lock_guard lock(mutex_);
      seen_.insert(std::move(commandLine));
    }
  }

  // Written by the test's thread and read by the sampler without the mutex, hence atomic.
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::set<std::string> seen_;
  // Must stay the last member. Members are initialized in declaration order, and the thread uses
  // the flag, the mutex and the set as soon as it starts.
  std::thread thread_;
};

// The port field stays zero, so bind lets the kernel pick a free port and getsockname reads it
// back. The port is released on close: nothing reserves it until the gateway binds it.
uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One request on a fresh connection; the whole reply as text.
std::string gatewayExchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each recv to ten seconds. On a timeout recv returns -1, the loop ends and the bytes
  // received so far are returned.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // If the connection fails or the request isn't sent whole, the reply stays empty, which the
  // test's polling takes as "not listening yet". The callers send "Connection: close", so the end
  // of the reply shows up as recv returning 0.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST_F(EndToEndTest, NoSecretReachesALogACommandLineOrAnOpenFile) {
  // Declared before the Manager and the agent start, so their own command lines are sampled too.
  commandLineWatch commandLines;
  ASSERT_TRUE(startManager().ready());

  // The agent runs from a copy behind a link, so the upgrade leaves the build alone.
  const std::string installed = dir_.file("agent/bin/ondrel-server-agent");
  const std::string link = dir_.file("agent/ondrel-server-agent");
  std::filesystem::create_directories(dir_.file("agent/bin"));
  std::filesystem::copy_file(testsupport::builtProgram("ondrel-server-agent"), installed);
  std::filesystem::permissions(installed, std::filesystem::perms(0755));
  std::filesystem::create_symlink(installed, link);

  // The upgrade serves the same build that is already installed, so the agent that comes back can
  // still finish the test.
  const std::string artifact = testsupport::readFile(testsupport::builtProgram("ondrel-server-agent"));
  auto digest = base::crypto::sha256(artifact);
  auto signingKey = base::crypto::ed25519::generate();
  ASSERT_TRUE(signingKey);
  // The signature covers the 32 raw digest bytes, not their hex form and not the artifact itself.
  auto signature = base::crypto::ed25519::sign(
      *signingKey, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  auto publicKey = base::crypto::ed25519::publicKeyFromPrivate(*signingKey);
  ASSERT_TRUE(signature && publicKey);
  // The artifact server's certificate is issued by the Manager's own CA, so a client that trusts
  // that CA accepts this server as well.
  base::certs::KeyAndCert managerCA{testsupport::readFile(manager().caPath()),
                                    testsupport::readFile(dataDir() + "/ca-key.pem")};
  base::certs::CertOptions certOptions;
  certOptions.commonName = "artifacts";
  // A TLS client that connects by address checks it against the certificate's IP entries, so the
  // common name alone wouldn't do.
  certOptions.ipAddresses = {"127.0.0.1"};
  certOptions.serverAuth = true;
  auto artifactCert = base::certs::issue(managerCA, certOptions);
  ASSERT_TRUE(artifactCert) << artifactCert.error().message();
  // The handler answers each path with the same bytes. It captures the artifact by reference, so
  // the artifact has to be declared before the server and outlive it.
  testsupport::HttpsServer artifacts({artifactCert->certPem, artifactCert->keyPem, "", 0},
                                     [&](const testsupport::HttpRequest&) {
                                       return testsupport::HttpReply{200, {}, artifact};
                                     });

  auto gatewayKeyBytes = base::crypto::randomBytes(24);
  ASSERT_TRUE(gatewayKeyBytes);
  // 24 random bytes give 48 hex digits, 51 characters with the prefix, so a match in a log can't
  // be chance.
  const std::string gatewayKey = "gk-" + base::crypto::hexEncode(*gatewayKeyBytes);
  // The newline belongs to the file alone. The request headers and the later search use the key
  // without it.
  testsupport::writeFile(dir_.file("gateway.key"), gatewayKey + "\n", 0600);
  std::filesystem::create_directories(dir_.file("agent/pools"));
  const uint16_t gatewayPort = freeLoopbackPort();

  agentOptions options;
  options.program = link;
  // The name before "=" has to equal the key_id in the upgrade payload below.
  options.extraArgs = {"--artifact-trust-key",   "test-key=" + base::crypto::base64Encode(*publicKey),
                       "--storage-node=true",    "--storage-listen",
                       "127.0.0.1:" + std::to_string(gatewayPort), "--storage-node-root",
                       dir_.file("agent/pools"), "--storage-state",
                       dir_.file("agent/storage-mounts.json"), "--storage-gateway-key-file",
                       dir_.file("gateway.key")};
  auto& agent = startAgent(options);
  auto server = awaitHeartbeats(2);
  ASSERT_TRUE(server) << agent.process().output();
  ASSERT_TRUE(eventually([&] { return manager().server(server->id) && manager().server(server->id)->connected; }, kWait));

  // A shell and an operation over the control channel.
  auto opened = manager().adminCommand({"shell-open", server->id, "--command", "echo shell-ran"});
  ASSERT_EQ(opened.exitCode, 0) << opened.errorOutput;
  // The first line of the shell-open output is passed on as the shell's id. Without a newline,
  // find gives npos and the whole output is used.
  auto shellOutput = manager().adminCommand(
      {"shell-output", server->id, opened.output.substr(0, opened.output.find('\n')), "--wait", "20s"});
  EXPECT_THAT(shellOutput.output, HasSubstr("shell-ran"));
  auto inspect = manager().adminCommand({"operation", server->id, "system.inspect", "--timeout", "40s"});
  EXPECT_EQ(inspect.exitCode, 0) << inspect.output << inspect.errorOutput;

  // A gateway request with the key.
  ASSERT_TRUE(eventually(
      [&] { return !gatewayExchange(gatewayPort, "GET / HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n").empty(); },
      kWait))
      << agent.process().output();
  const std::string put = gatewayExchange(
      gatewayPort, "PUT /v1/storage/pool-s/object/obj-s HTTP/1.1\r\nHost: g\r\nConnection: close\r\n"
                   "X-Ondrel-Storage-Key: " + gatewayKey + "\r\nContent-Length: 5\r\n\r\nhello");
  // Matches the statuses from 200 to 209, so both "200 OK" and "201 Created" pass.
  EXPECT_THAT(put, HasSubstr("HTTP/1.1 20"));
  const std::string get = gatewayExchange(
      gatewayPort, "GET /v1/storage/pool-s/object/obj-s HTTP/1.1\r\nHost: g\r\nConnection: close\r\n"
                   "X-Ondrel-Storage-Key: " + gatewayKey + "\r\n\r\n");
  EXPECT_THAT(get, HasSubstr("hello"));

  // An upgrade, after which the agent goes on heartbeating.
  std::string payload;
  base::json::Writer w(payload);
  w.beginObject();
  w.field("program", "server-agent");
  w.field("version", "0.2.13");
  w.field("source_url", artifacts.url("/ondrel-server-agent"));
  // Digest and signature have to be those of the bytes the artifact server returns.
  w.field("digest", "sha256:" + base::crypto::hexEncode(digest));
  w.field("signature", base::crypto::base64Encode(*signature));
  w.field("key_id", "test-key");
  w.endObject();
  auto upgraded =
      manager().adminCommand({"operation", server->id, "agent.upgrade", "--payload", payload, "--timeout", "60s"});
  EXPECT_THAT(upgraded.output, HasSubstr("\"succeeded\"")) << upgraded.errorOutput;
  // The baseline is read after the upgrade command returns, so earlier heartbeats don't count:
  // with 7 here, the test waits for 9.
  const int64_t beats = manager().server(server->id)->heartbeats;
  EXPECT_TRUE(eventually([&] { return manager().server(server->id)->heartbeats >= beats + 2; }, kWait));

  // The secrets, in every text form they have.
  auto stateValue = base::json::parse(testsupport::readFile(agent.statePath()));
  ASSERT_TRUE(stateValue && stateValue->is_object());
  std::string devicePrivateKey;
  // Taken from the state file as text, so the search uses the form in which the agent itself
  // stores the key.
  ASSERT_TRUE(base::json::readString(stateValue->as_object(), "device_private_key", devicePrivateKey));
  // The labels go into the failure messages below in place of the secrets.
  const std::map<std::string, std::string> secrets = {
      {"connection token", agent.state().connectionToken},
      {"device private key", devicePrivateKey},
      {"gateway key", gatewayKey},
      {"artifact signing key", base::crypto::base64Encode(*signingKey)},
      {"artifact signing key (hex)", base::crypto::hexEncode(*signingKey)},
  };
  // An empty secret would be found at position 0 of each text and a very short one could match by
  // chance, so either would make the searches meaningless.
  for (const auto& [name, secret] : secrets) ASSERT_GE(secret.size(), 16u) << name;

  agent.process().stop();
  // Sampling ends after the agent has stopped, so processes seen during its shutdown are covered.
  commandLines.finish();
  const std::string agentLog = agent.process().output() + agent.process().errorOutput();
  // Guards against an empty pass: a log that was never captured would hold no secret either.
  ASSERT_THAT(agentLog, HasSubstr("level=INFO"));
  for (const auto& [name, secret] : secrets) {
    EXPECT_EQ(agentLog.find(secret), std::string::npos) << "the agent's log holds the " << name;
    for (const std::string& commandLine : commandLines.seen()) {
      EXPECT_EQ(commandLine.find(secret), std::string::npos) << "a command line holds the " << name;
    }
  }

  // The live status file shows the run (the upgrade's outcome survived the
  // restart it made) and holds no secret nor any certificate.
  const std::string status = testsupport::readFile(agent.statusPath());
  auto statusValue = base::json::parse(status);
  ASSERT_TRUE(statusValue && statusValue->is_object()) << status;
  EXPECT_THAT(status, HasSubstr("\"outcome\": \"succeeded\"")) << status;
  EXPECT_THAT(status, HasSubstr("\"listen\": \"127.0.0.1:" + std::to_string(gatewayPort) + "\"")) << status;
  for (const auto& [name, secret] : secrets) {
    EXPECT_EQ(status.find(secret), std::string::npos) << "the status file holds the " << name;
  }
  // PEM blocks open with "-----BEGIN", so this one word covers certificates and keys alike.
  EXPECT_EQ(status.find("BEGIN"), std::string::npos) << "the status file holds a PEM block:\n" << status;

  // Files the agent wrote: those holding a secret are for the owner only.
  int filesChecked = 0;
  const std::string stateDir = std::filesystem::path(agent.statePath()).parent_path();
  for (const std::string& root : {dir_.file("agent"), stateDir}) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so the link to the program needs its own test. Its target is
    // visited under agent/bin anyway.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const std::string content = readAll(entry.path());
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    ++filesChecked;
    // Applies to each file, whether or not it holds a secret.
    EXPECT_EQ(info.st_mode & 0002, 0u) << entry.path() << " is writable by anyone";
    for (const auto& [name, secret] : secrets) {
      if (content.find(secret) == std::string::npos) continue;
      // The mask covers all group and other bits: 0600 & 0077 is 0 and passes, 0640 & 0077 is 0040
      // and fails.
      EXPECT_EQ(info.st_mode & 0077, 0u) << entry.path() << " holds the " << name << " with mode " << std::oct
                                         << (info.st_mode & 07777);
    }
  }
  }
  std::cout << "secrets: " << commandLines.seen().size() << " command lines, " << filesChecked
            << " files and the agent's log searched\n";
}

}  // namespace
}  // namespace e2e
