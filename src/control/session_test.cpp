#include "control/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/certs.h"
#include "base/crypto.h"
#include "base/json_reader.h"
#include "base/logger.h"
#include "base/strings.h"
#include "control/fake_manager.h"
#include "control/messages.h"
#include "support/testsupport.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::fakeConnection;
using testing::fakeManager;
using testing::fakeManagerOptions;
using testsupport::TempDir;

constexpr const char* kToken = "tok-very-secret";

controlCredentials credentials() { return {"srv-1", kToken, "", ""}; }

// Quick retries, so that reconnects happen within a test.
controlSettings settingsFor(const fakeManager& manager) {
  controlSettings settings;
  settings.managerURL = manager.url();
  settings.timing.firstRetryDelay = 20ms;
  settings.timing.maxRetryDelay = 80ms;
  return settings;
}

// ---- log capture -----------------------------------------------------------

class CapturedLog {
 public:
  CapturedLog() {
    base::log::setSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    });
  }
  ~CapturedLog() { base::log::setSink({}); }

  // The first line holding every needle, waiting for it as needed.
  std::string waitFor(std::vector<std::string> needles, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, timeout, [&] {
      for (const std::string& line : lines_) {
        bool all = true;
        for (const std::string& needle : needles) all = all && line.find(needle) != std::string::npos;
        if (all) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) text += line;
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// ---- the agent side ----------------------------------------------------------

// The supervisor on a thread of its own, cancelled and joined on scope exit.
class RunningSupervisor {
 public:
  RunningSupervisor(controlSettings settings, controlCredentials creds)
      : ctx_(base::Context::withCancel(base::Context::background())),
        thread_([ctx = ctx_, settings = std::move(settings), creds = std::move(creds)] {
          superviseServerControl(ctx, settings, [creds] { return creds; });
        }) {}
  ~RunningSupervisor() { stop(); }

  void stop() {
    ctx_->cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::ContextPtr ctx_;
  std::thread thread_;
};

base::Status runSession(const controlSettings& settings, const controlCredentials& creds) {
  return runServerControlSession(base::Context::withTimeout(base::Context::background(), 20s), settings, creds);
}

std::string message(const base::Status& status) { return status ? "" : status.error().message(); }

// ---- messages ------------------------------------------------------------------

std::string openShell(std::string id, std::string command, uint16_t rows = 0, uint16_t cols = 0) {
  serverControlMessage message;
  message.type = "shell.open";
  message.shell_open = ShellOpen{std::move(id), rows, cols, std::move(command)};
  return encodeServerControlMessage(message);
}

std::string shellInput(std::string id, std::string_view bytes) {
  serverControlMessage message;
  message.type = "shell.frame";
  message.shell_frame = ShellFrame{std::move(id), base::crypto::base64Encode(bytes)};
  return encodeServerControlMessage(message);
}

std::string resizeShell(std::string id, uint16_t rows, uint16_t cols) {
  serverControlMessage message;
  message.type = "shell.resize";
  message.shell_resize = ShellResize{std::move(id), rows, cols};
  return encodeServerControlMessage(message);
}

std::string closeShell(std::string id) {
  serverControlMessage message;
  message.type = "shell.close";
  message.shell_close = ShellClose{std::move(id), 0, ""};
  return encodeServerControlMessage(message);
}

std::string operation(std::string id, std::string action) {
  serverControlMessage message;
  message.type = "server.operation";
  message.operation = operations::ServerOperationRequest{std::move(id), std::move(action), "", false};
  return encodeServerControlMessage(message);
}

// What the agent sent on one connection. Messages are taken by kind and
// shell id, so that the output of several shells may interleave.
class AgentMessages {
 public:
  explicit AgentMessages(std::shared_ptr<fakeConnection> connection) : connection_(std::move(connection)) {}

  // The raw text of the first untaken message of this type for this id.
  std::optional<std::string> take(std::string_view type, std::string_view id, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (received& entry : received_) {
        if (!entry.taken && entry.type == type && entry.id == id) {
          entry.taken = true;
          return entry.raw;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms || !pull(left)) return std::nullopt;
    }
  }

  // Waits until the shell's output holds the needle; all its output so far.
  std::string outputUntil(std::string_view id, std::string_view needle, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (output(id).find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms || !pull(left)) break;
    }
    return output(id);
  }

  // The decoded "shell.frame" data for the id, in order.
  std::string output(std::string_view id) const {
    std::string text;
    for (const received& entry : received_) {
      if (entry.type == "shell.frame" && entry.id == id) text += entry.data;
    }
    return text;
  }

  // Waits for one more message; false when none came.
  bool receiveOne(std::chrono::milliseconds timeout) { return pull(timeout); }

  // Every message of any kind that mentions the id.
  size_t countFor(std::string_view id) const {
    size_t count = 0;
    for (const received& entry : received_) count += entry.id == id ? 1 : 0;
    return count;
  }

 private:
  struct received {
    std::string raw;
    std::string type;
    std::string id;
    std::string data;  // decoded frame data
    bool taken = false;
  };

  bool pull(std::chrono::milliseconds timeout) {
    auto text = connection_->receive(timeout);
    if (!text) return false;
    received entry{*text, "", "", "", false};
    auto value = base::json::parse(*text);
    if (value && value->is_object()) {
      const auto& object = value->as_object();
      if (const auto* type = object.if_contains("type"); type && type->is_string()) entry.type = type->as_string();
      for (const char* key : {"shell_opened", "shell_frame", "shell_close", "operation_result"}) {
        const auto* payload = object.if_contains(key);
        if (payload == nullptr || !payload->is_object()) continue;
        const auto& record = payload->as_object();
        if (const auto* id = record.if_contains("id"); id && id->is_string()) entry.id = id->as_string();
        if (const auto* id = record.if_contains("operation_id"); id && id->is_string()) entry.id = id->as_string();
        if (const auto* data = record.if_contains("data_base64"); data && data->is_string()) {
          entry.data = base::crypto::base64Decode(std::string(data->as_string())).value_or("<bad base64>");
        }
      }
    }
    received_.push_back(std::move(entry));
    return true;
  }

  std::shared_ptr<fakeConnection> connection_;
  std::vector<received> received_;
};

// The number printed after "pid=" in a shell's output.
pid_t pidIn(const std::string& output) {
  size_t at = output.find("pid=");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(output.c_str() + at + 4));
}

bool goneWithin(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A plain Manager with a supervisor connected to it.
class ConnectedAgent : public ::testing::Test {
 protected:
  void SetUp() override { connect(settingsFor(manager_)); }

  void connect(controlSettings settings) {
    supervisor_.emplace(std::move(settings), credentials());
    connection_ = manager_.nextConnection();
    ASSERT_NE(connection_, nullptr) << log_.all();
    messages_.emplace(connection_);
  }

  CapturedLog log_;
  fakeManager manager_;
  std::optional<RunningSupervisor> supervisor_;
  std::shared_ptr<fakeConnection> connection_;
  std::optional<AgentMessages> messages_;
};

// ---- dialling ------------------------------------------------------------------

struct TestPki {
  TestPki() {
    ca = base::certs::createCA("control test CA", 1h).value();
    base::certs::CertOptions server;
    server.commonName = "manager";
    server.dnsNames = {"manager.test"};
    server.lifetime = 1h;
    server.serverAuth = true;
    managerCert = base::certs::issue(ca, server).value();
    testsupport::writeFile(dir.file("ca.pem"), ca.certPem);

    std::string key = base::crypto::ed25519::generate().value();
    std::string publicKey = base::crypto::ed25519::publicKeyFromPrivate(key).value();
    base::certs::CertOptions device;
    device.commonName = "odi-device";
    device.lifetime = 1h;
    device.clientAuth = true;
    deviceCertificate = base::certs::issueForEd25519PublicKey(ca, publicKey, device).value();
    devicePrivateKey = base::crypto::base64Encode(key);
  }

  fakeManagerOptions tlsOptions(bool demandClientCertificate) const {
    fakeManagerOptions options;
    options.certPem = managerCert.certPem;
    options.keyPem = managerCert.keyPem;
    if (demandClientCertificate) options.clientCaPem = ca.certPem;
    return options;
  }

  controlSettings settings(const fakeManager& manager) const {
    controlSettings settings = settingsFor(manager);
    settings.tlsCA = dir.file("ca.pem");
    settings.tlsServerName = "manager.test";
    return settings;
  }

  TempDir dir;
  base::certs::KeyAndCert ca;
  base::certs::KeyAndCert managerCert;
  std::string deviceCertificate;
  std::string devicePrivateKey;
};

TEST(ControlSession, DialsOverTLSWithTheCredentialHeaders) {
  TestPki pki;
  CapturedLog log;
  fakeManager manager(pki.tlsOptions(false));
  RunningSupervisor supervisor(pki.settings(manager), credentials());
  auto connection = manager.nextConnection();
  ASSERT_NE(connection, nullptr) << log.all();

  const testing::upgradeRequest& request = connection->request();
  EXPECT_EQ(request.target, "/api/v1/infrastructure/connect");
  EXPECT_EQ(request.host, "127.0.0.1:" + std::to_string(manager.port()));
  EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(request.serverID, "srv-1");
  EXPECT_EQ(request.tlsServerName, "manager.test");
  EXPECT_FALSE(request.clientCertificate);

  const std::string endpoint = "wss://127.0.0.1:" + std::to_string(manager.port()) + "/api/v1/infrastructure/connect";
  EXPECT_THAT(log.waitFor({"level=INFO", "server control connected"}),
              HasSubstr("msg=\"server control connected\" server_id=srv-1 endpoint=" + endpoint));
  EXPECT_THAT(log.all(), Not(HasSubstr(kToken)));
}

// The agent's end of every TCP connection to the port.
std::vector<int> clientSocketsTo(uint16_t port) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      fds.push_back(fd);
    }
  }
  return fds;
}

TEST_F(ConnectedAgent, ConnectionIsCloseOnExec) {
  std::vector<int> fds = clientSocketsTo(manager_.port());
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ControlSession, VerifiesTheConfiguredServerName) {
  TestPki pki;
  fakeManager manager(pki.tlsOptions(false));
  controlSettings settings = pki.settings(manager);
  settings.tlsServerName = "other.test";
  base::Status ended = runSession(settings, credentials());
  EXPECT_THAT(message(ended), HasSubstr("TLS handshake"));
  EXPECT_EQ(manager.upgradeRequests(), 0u);
}

TEST(ControlSession, MutualTLSPresentsTheDeviceCertificate) {
  TestPki pki;
  CapturedLog log;
  fakeManager manager(pki.tlsOptions(true));
  controlSettings settings = pki.settings(manager);
  settings.requireMTLS = true;
  controlCredentials creds = credentials();
  creds.device_certificate = pki.deviceCertificate;
  creds.device_private_key = pki.devicePrivateKey;
  RunningSupervisor supervisor(settings, creds);
  auto connection = manager.nextConnection();
  ASSERT_NE(connection, nullptr) << log.all();
  EXPECT_TRUE(connection->request().clientCertificate);
  EXPECT_THAT(log.all(), Not(HasSubstr(pki.devicePrivateKey)));
}

TEST(ControlSession, MutualTLSWithoutAUsableCertificateFailsTheHandshake) {
  TestPki pki;
  fakeManager manager(pki.tlsOptions(true));
  controlSettings settings = pki.settings(manager);
  settings.requireMTLS = true;
  controlCredentials creds = credentials();
  creds.device_certificate = pki.deviceCertificate;
  creds.device_private_key = "c2hvcnQ=";
  EXPECT_THAT(message(runSession(settings, creds)),
              HasSubstr("TLS handshake: invalid Ed25519 device private key"));
  EXPECT_EQ(manager.upgradeRequests(), 0u);
}

TEST(ControlSession, RefusedUpgradeReportsTheManagersStatus) {
  fakeManagerOptions options;
  options.refuseStatus = 403;
  fakeManager manager(options);
  base::Status ended = runSession(settingsFor(manager), credentials());
  EXPECT_EQ(message(ended).rfind("Manager returned status 403: ", 0), 0u) << message(ended);
  EXPECT_EQ(manager.upgradeRequests(), 1u);
}

TEST(ControlSession, ChecksIdentityAndSchemeBeforeDialling) {
  fakeManager manager;
  struct Case {
    std::string manager;
    controlCredentials creds;
    std::string error;
  };
  const Case cases[] = {
      {manager.url(), {"srv-1", "", "", ""}, "server control identity is incomplete"},
      {manager.url(), {" ", kToken, "", ""}, "server control identity is incomplete"},
      {"ftp://127.0.0.1:" + std::to_string(manager.port()), credentials(), "unsupported Manager URL scheme \"ftp\""},
      {manager.url(), {"srv-1\r\nX-Injected: yes", kToken, "", ""},
       "server id cannot be sent in a request header: it contains CR, LF or NUL"},
      {manager.url(), {"srv-1", std::string(kToken) + "\n", "", ""},
       "connection token cannot be sent in a request header: it contains CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    controlSettings settings = settingsFor(manager);
    settings.managerURL = c.manager;
    EXPECT_EQ(message(runSession(settings, c.creds)), c.error);
  }
  EXPECT_EQ(manager.upgradeRequests(), 0u);
}

TEST(ControlSupervisor, RetriesFailedAttemptsWithGrowingDelays) {
  CapturedLog log;
  fakeManager manager;
  RunningSupervisor supervisor(settingsFor(manager), controlCredentials{"srv-1", "", "", ""});
  const std::string warning =
      "level=WARN msg=\"server control disconnected\" server_id=srv-1 err=\"server control identity is incomplete\"";
  EXPECT_THAT(log.waitFor({warning, "retry_in=20ms"}), Not(IsEmpty()));
  EXPECT_THAT(log.waitFor({warning, "retry_in=40ms"}), Not(IsEmpty()));
  EXPECT_THAT(log.waitFor({warning, "retry_in=80ms"}), Not(IsEmpty()));
  EXPECT_EQ(log.waitFor({"retry_in=160ms"}, 300ms), "");
}

// ---- shells ----------------------------------------------------------------------

TEST_F(ConnectedAgent, ShellRunsACommandAndReportsItsExit) {
  connection_->send(openShell("s1", "echo hi; exit 3"));
  EXPECT_EQ(messages_->take("shell.opened", "s1"), R"({"shell_opened":{"id":"s1"},"type":"shell.opened"})");
  EXPECT_EQ(messages_->take("shell.close", "s1"),
            R"({"shell_close":{"id":"s1","exit_code":3,"reason":"exit status 3"},"type":"shell.close"})");
  EXPECT_THAT(messages_->output("s1"), HasSubstr("hi"));

  connection_->send(openShell("s2", "exit 0"));
  EXPECT_EQ(messages_->take("shell.close", "s2"), R"({"shell_close":{"id":"s2"},"type":"shell.close"})");
}

TEST_F(ConnectedAgent, FifthShellIsRefusedUntilOneCloses) {
  for (const char* id : {"a", "b", "c", "d"}) {
    connection_->send(openShell(id, "exec sleep 60"));
    EXPECT_EQ(messages_->take("shell.opened", id),
              std::string(R"({"shell_opened":{"id":")") + id + R"("},"type":"shell.opened"})");
  }
  connection_->send(openShell("e", "exec sleep 60"));
  EXPECT_EQ(messages_->take("shell.opened", "e"),
            R"({"shell_opened":{"id":"e","error":"Server Agent shell capacity is exhausted"},"type":"shell.opened"})");

  connection_->send(closeShell("a"));
  EXPECT_EQ(messages_->take("shell.close", "a"), R"({"shell_close":{"id":"a","exit_code":-1},"type":"shell.close"})");
  connection_->send(openShell("e", "exec sleep 60"));
  EXPECT_EQ(messages_->take("shell.opened", "e"), R"({"shell_opened":{"id":"e"},"type":"shell.opened"})");
}

TEST_F(ConnectedAgent, DuplicateIdIsRefusedAndLeavesTheShellRunning) {
  connection_->send(openShell("dup", "read line; echo got:$line"));
  ASSERT_TRUE(messages_->take("shell.opened", "dup"));
  connection_->send(openShell("dup", "echo intruder"));
  EXPECT_EQ(messages_->take("shell.opened", "dup"),
            R"({"shell_opened":{"id":"dup","error":"Server Agent shell capacity is exhausted"},"type":"shell.opened"})");

  connection_->send(shellInput("dup", "first\n"));
  EXPECT_THAT(messages_->outputUntil("dup", "got:first"), HasSubstr("got:first"));
  EXPECT_TRUE(messages_->take("shell.close", "dup"));
  EXPECT_THAT(messages_->output("dup"), Not(HasSubstr("intruder")));
}

TEST_F(ConnectedAgent, OverlongIdGetsNoReply) {
  const std::string longId(129, 'x');
  connection_->send(openShell(longId, "echo never"));
  connection_->send(openShell(std::string(128, 'y'), "exit 0"));
  EXPECT_TRUE(messages_->take("shell.close", std::string(128, 'y')));
  EXPECT_EQ(messages_->countFor(longId), 0u);
}

// The "rows cols" lines that stty printed.
std::vector<std::string> terminalSizes(const std::string& output) {
  std::vector<std::string> sizes;
  for (std::string_view line : base::splitLines(output)) {
    line = base::trimSpace(line);
    if (!line.empty() && line.find_first_not_of("0123456789 ") == std::string_view::npos) sizes.emplace_back(line);
  }
  return sizes;
}

TEST_F(ConnectedAgent, ResizeOutsideTwoToFiveHundredIsIgnored) {
  connection_->send(openShell("r", "for i in 1 2 3; do read x; stty size; done"));
  ASSERT_TRUE(messages_->take("shell.opened", "r"));
  const struct {
    uint16_t rows, cols;
    std::string size;
  } steps[] = {{1, 80, "30 120"}, {40, 100, "40 100"}, {501, 100, "40 100"}};
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    connection_->send(resizeShell("r", step.rows, step.cols));
    connection_->send(shellInput("r", "\n"));
    expected.push_back(step.size);
    std::string output;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (terminalSizes(output).size() < expected.size() && std::chrono::steady_clock::now() < until) {
      messages_->receiveOne(100ms);
      output = messages_->output("r");
    }
    EXPECT_THAT(terminalSizes(output), ElementsAreArray(expected)) << output;
  }
}

TEST_F(ConnectedAgent, InputFramesOverSixtyFourKibibytesAreDropped) {
  connection_->send(openShell("in", "stty raw -echo; echo ready; head -c 65537 | tr -d a; echo; echo done"));
  ASSERT_THAT(messages_->outputUntil("in", "ready"), HasSubstr("ready"));
  connection_->send(shellInput("in", std::string(65537, 'x')));
  connection_->send(shellInput("in", std::string(65536, 'a')));
  connection_->send(shellInput("in", "b"));
  std::string output = messages_->outputUntil("in", "done");
  EXPECT_THAT(output, HasSubstr("b\ndone"));
  EXPECT_THAT(output, Not(HasSubstr("x")));
}

TEST_F(ConnectedAgent, MalformedMessagesAreIgnored) {
  for (const char* text : {
           "not json",
           "[1,2]",
           R"({"type":"bogus"})",
           R"({"type":"shell.open"})",
           R"({"type":"server.operation"})",
           R"({"type":"server.operation","operation":null})",
           R"({"type":"shell.open","shell_open":{"id":"big","rows":70000}})",
           R"({"type":"server.operation","operation":{"operation_id":5,"action":"x"}})",
       }) {
    connection_->send(text);
  }
  connection_->send(operation("op-1", "x"));
  EXPECT_EQ(connection_->receive(),
            R"({"operation_result":{"operation_id":"op-1","status":"failed","result":{},)"
            R"("error":"unsupported server operation \"x\""},"type":"server.operation_result"})");
  EXPECT_EQ(connection_->receive(200ms), std::nullopt);
}

TEST(ControlSession, StorageOperationsCarryTheSessionCredentials) {
  fakeManager manager;
  controlSettings settings = settingsFor(manager);
  std::mutex mutex;
  std::string seen;
  settings.storageOperation = [&](const base::ContextPtr&, const controlCredentials& creds,
                                  const operations::ServerOperationRequest& request)
      -> base::Result<operations::ResultValue> {
    std::lock_guard lock(mutex);
    seen = creds.server_id + " " + request.action;
    return operations::ResultValue(R"({"synced":true})");
  };
  RunningSupervisor supervisor(settings, credentials());
  auto connection = manager.nextConnection();
  ASSERT_NE(connection, nullptr);
  connection->send(operation("op-2", "storage.sync"));
  EXPECT_EQ(connection->receive(),
            R"({"operation_result":{"operation_id":"op-2","status":"succeeded","result":{"synced":true}},)"
            R"("type":"server.operation_result"})");
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, "srv-1 storage.sync");
}

// ---- the end of a session --------------------------------------------------------

TEST_F(ConnectedAgent, OversizedMessageEndsTheSessionAndTheSupervisorReconnects) {
  connection_->send(R"({"type":"bogus","pad":")" + std::string(600 * 1024, 'p') + "\"}");
  EXPECT_TRUE(connection_->waitEnded());
  EXPECT_NE(manager_.nextConnection(), nullptr);
  EXPECT_THAT(log_.waitFor({"level=WARN"}),
              HasSubstr("msg=\"server control disconnected\" server_id=srv-1 "
                        "err=\"read control message: message exceeds 524288 bytes\" retry_in=20ms"));
}

TEST_F(ConnectedAgent, DroppedConnectionKillsTheShellsAndReconnects) {
  connection_->send(openShell("s", "echo pid=$$; exec sleep 60"));
  pid_t pid = pidIn(messages_->outputUntil("s", "\n"));
  ASSERT_GT(pid, 0);
  connection_->drop();
  EXPECT_TRUE(goneWithin(pid, 5s));
  EXPECT_NE(manager_.nextConnection(), nullptr);
  EXPECT_THAT(log_.waitFor({"level=WARN", "server control disconnected"}), HasSubstr("retry_in=20ms"));
}

TEST_F(ConnectedAgent, CancellationClosesShellsAndTheConnectionWithStatus1000) {
  connection_->send(openShell("s", "echo pid=$$; exec sleep 60"));
  pid_t pid = pidIn(messages_->outputUntil("s", "\n"));
  ASSERT_GT(pid, 0);
  supervisor_->stop();
  auto ended = connection_->waitEnded();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->closeFrame);
  EXPECT_EQ(ended->code, 1000);
  EXPECT_EQ(ended->reason, "");
  EXPECT_TRUE(goneWithin(pid, 5s));
  EXPECT_EQ(log_.waitFor({"server control disconnected"}, 100ms), "");
}

TEST(ControlKeepalive, PingsPeriodically) {
  fakeManager manager;
  controlSettings settings = settingsFor(manager);
  settings.timing.keepaliveInterval = 20ms;
  RunningSupervisor supervisor(settings, credentials());
  auto connection = manager.nextConnection();
  ASSERT_NE(connection, nullptr);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (connection->pings() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_GE(connection->pings(), 3u);
  EXPECT_FALSE(connection->waitEnded(0ms));
}

TEST(ControlKeepalive, MissingPongEndsTheSession) {
  fakeManagerOptions options;
  options.readMessages = false;
  fakeManager manager(options);
  controlSettings settings = settingsFor(manager);
  settings.timing.keepaliveInterval = 20ms;
  settings.timing.sendLimit = 200ms;
  EXPECT_EQ(message(runSession(settings, credentials())),
            "keepalive: ping control connection: no pong: context deadline exceeded");
}

}  // namespace
}  // namespace control
