#include "operations/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/logger.h"
#include "base/strings.h"
#include "operations/testing.h"
#include "support/testsupport.h"

namespace operations {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::TempDir;

using testing::testContext;

ServerOperationRequest request(std::string action, std::string payload = "", bool confirmed = false) {
  return ServerOperationRequest{"op-1", std::move(action), std::move(payload), confirmed};
}

// The parsed "result" member of a result, for checks that do not care
// about the exact bytes.
boost::json::object resultObject(const ServerOperationResult& result) {
  auto value = base::json::parse(result.result);
  EXPECT_TRUE(value && value->is_object()) << result.result;
  return value && value->is_object() ? value->as_object() : boost::json::object();
}

std::string member(const boost::json::object& object, std::string_view path1, std::string_view path2) {
  const auto* inner = object.if_contains(path1);
  if (inner == nullptr || !inner->is_object()) return "<missing " + std::string(path1) + ">";
  const auto* leaf = inner->as_object().if_contains(path2);
  if (leaf == nullptr || !leaf->is_string()) return "<missing " + std::string(path2) + ">";
  return std::string(leaf->as_string());
}

// A Docker program that records its arguments, one per line, and prints
// what the test put in its "output" file; a "fail" file makes it fail.
class DockerOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(dir_.file("output"), "line <1>\n");
    testsupport::writeScript(dir_.file("docker"),
                             "dir=$(dirname \"$0\")\n"
                             "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
                             "cat \"$dir/output\"\n"
                             "if [ -f \"$dir/fail\" ]; then echo 'no such container' >&2; exit 1; fi\n");
    settings_.dockerBinary = dir_.file("docker");
  }

  ServerOperationResult run(const ServerOperationRequest& request) {
    ::unlink(dir_.file("args").c_str());
    return buildServerOperationResult(testContext(), settings_, request);
  }

  // The arguments of the last run; empty when Docker did not run.
  std::vector<std::string> dockerArgs() const {
    if (!std::filesystem::exists(dir_.file("args"))) return {};
    const std::string recorded = testsupport::readFile(dir_.file("args"));
    std::vector<std::string> args;
    for (std::string_view line : base::splitLines(recorded)) args.emplace_back(line);
    return args;
  }

  TempDir dir_;
  operationSettings settings_;
};

TEST_F(DockerOperations, LogsClampTheTailAndReportTheValueUsed) {
  struct Case {
    std::string payload;
    std::string tailUsed;
  };
  const Case cases[] = {
      {R"({"container":"web"})", "200"},           {R"({"container":"web","tail":0})", "200"},
      {R"({"container":"web","tail":-3})", "200"}, {R"({"container":"web","tail":1})", "1"},
      {R"({"container":"web","tail":10000})", "10000"}, {R"({"container":"web","tail":10001})", "200"},
  };
  for (const Case& c : cases) {
    ServerOperationResult result = run(request("docker.logs", c.payload));
    EXPECT_EQ(result.status, "succeeded") << c.payload << ": " << result.error;
    EXPECT_THAT(dockerArgs(), ElementsAre("logs", "--tail", c.tailUsed, "--timestamps", "web")) << c.payload;
    EXPECT_EQ(result.result, R"({"container":"web","output":"line \u003c1\u003e\n","tail":)" + c.tailUsed + "}")
        << c.payload;
  }
}

TEST_F(DockerOperations, ContainerNameIsTrimmedAndCheckedBeforeConfirmation) {
  struct Case {
    std::string action;
    std::string payload;
    bool confirmed;
    std::string error;  // empty: succeeds
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"docker.stop", R"({"container":"web;reboot"})", false, "docker operation requires a safe container name", {}},
      {"docker.stop", R"({"container":"web;reboot"})", true, "docker operation requires a safe container name", {}},
      {"docker.stop", R"({"container":"web"})", false, "docker stop requires confirmation", {}},
      {"docker.stop", R"({"container":" web "})", true, "", {"stop", "web"}},
      {"docker.restart", R"({"container":"web"})", false, "", {"restart", "web"}},
      {"docker.restart", "", false, "docker operation requires a safe container name", {}},
      {"docker.logs", R"({"container":"-f"})", false, "docker operation requires a safe container name", {}},
      {"docker.logs", R"("web")", false, "docker operation payload is invalid", {}},
      {"docker.logs", R"({"container":5})", false, "docker operation payload is invalid", {}},
      {"docker.logs", R"({"container":"web","tail":1.5})", false, "docker operation payload is invalid", {}},
      {"docker.logs", R"({"container":"web","tail":5.0})", false, "docker operation payload is invalid", {}},
      {"docker.logs", R"({"container":"web","tail":1e2})", false, "docker operation payload is invalid", {}},
      {"docker.logs", R"({"container":"web","tail":"5"})", false, "docker operation payload is invalid", {}},
      {"docker.logs", R"({"container":"web"} trailing)", false, "docker operation payload is invalid", {}},
      {"docker.restart", "null", false, "docker operation requires a safe container name", {}},
      {"docker.restart", R"([])", false, "docker operation payload is invalid", {}},
  };
  for (const Case& c : cases) {
    ServerOperationResult result = run(request(c.action, c.payload, c.confirmed));
    SCOPED_TRACE(c.action + " " + c.payload);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.status, c.error.empty() ? "succeeded" : "failed");
    EXPECT_EQ(dockerArgs(), c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(result.result, "{}");
    }
  }
}

TEST_F(DockerOperations, StopAndRestartReportTheirAction) {
  ServerOperationResult stopped = run(request("docker.stop", R"({"container":"web"})", true));
  EXPECT_EQ(stopped.result, R"({"action":"stop","container":"web","output":"line \u003c1\u003e\n"})");
  ServerOperationResult restarted = run(request("docker.restart", R"({"container":"web"})"));
  EXPECT_EQ(restarted.result, R"({"action":"restart","container":"web","output":"line \u003c1\u003e\n"})");
}

TEST_F(DockerOperations, FailingCommandFailsWithItsErrorAndAnEmptyResult) {
  testsupport::writeFile(dir_.file("fail"), "");
  ServerOperationResult result = run(request("docker.logs", R"({"container":"web"})"));
  EXPECT_EQ(result.status, "failed");
  EXPECT_EQ(result.error, "exit status 1");
  EXPECT_EQ(result.result, "{}");
}

TEST_F(DockerOperations, PsListsEveryContainerAsAnInspection) {
  testsupport::writeFile(dir_.file("output"), "{\"Names\":\"web\"}\n");
  ServerOperationResult result = run(request("docker.ps"));
  EXPECT_EQ(result.status, "succeeded");
  EXPECT_THAT(dockerArgs(), ElementsAre("ps", "-a", "--format", "{{json .}}"));
  EXPECT_EQ(result.result, R"({"containers":{"error":"","output":"{\"Names\":\"web\"}\n"}})");

  testsupport::writeFile(dir_.file("fail"), "");
  ServerOperationResult failed = run(request("docker.ps"));
  EXPECT_EQ(failed.status, "succeeded");
  EXPECT_EQ(member(resultObject(failed), "containers", "error"), "exit status 1");
}

TEST_F(DockerOperations, InvalidUTF8OutputIsCarriedAsReplacementCharacters) {
  testsupport::writeFile(dir_.file("output"), "ok\xff\xfe!");
  ServerOperationResult result = run(request("docker.restart", R"({"container":"web"})"));
  auto value = base::json::parse(encodeOperationResultMessage(result));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->at("operation_result").at("result").at("output").as_string(), "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
}

TEST(PowerOperations, UnconfirmedRebootAndShutdownRunNothing) {
  auto runner = std::make_shared<testing::RecordingRunner>();
  operationSettings settings;
  settings.runner = runner;
  for (const char* action : {"server.reboot", "server.shutdown"}) {
    ServerOperationResult result = buildServerOperationResult(testContext(), settings, request(action));
    EXPECT_EQ(result.status, "failed") << action;
    EXPECT_EQ(result.error, "destructive operation was not confirmed") << action;
    EXPECT_EQ(result.result, "{}");
  }
  EXPECT_TRUE(runner->calls().empty());
}

TEST(PowerOperations, ConfirmedActionsPreferSystemctl) {
  struct Case {
    std::string action;
    bool haveSystemctl;
    std::vector<std::string> argv;
    std::string result;
  };
  const Case cases[] = {
      {"server.reboot", true, {"/usr/bin/systemctl", "reboot"}, R"({"accepted":true,"command":"/usr/bin/systemctl"})"},
      {"server.shutdown", true, {"/usr/bin/systemctl", "poweroff"},
       R"({"accepted":true,"command":"/usr/bin/systemctl"})"},
      {"server.reboot", false, {"reboot"}, R"({"accepted":true,"command":"reboot"})"},
      {"server.shutdown", false, {"shutdown", "-h", "now"}, R"({"accepted":true,"command":"shutdown"})"},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<testing::RecordingRunner>();
    operationSettings settings;
    settings.runner = runner;
    settings.lookPath = [&c](std::string_view name) -> base::Result<std::string> {
      EXPECT_EQ(name, "systemctl");
      if (c.haveSystemctl) return std::string("/usr/bin/systemctl");
      return base::failf("exec: \"systemctl\": executable file not found in $PATH");
    };
    ServerOperationResult result = buildServerOperationResult(testContext(), settings, request(c.action, "", true));
    EXPECT_EQ(result.status, "succeeded") << c.action << ": " << result.error;
    EXPECT_THAT(runner->calls(), ElementsAre(c.argv));
    EXPECT_EQ(result.result, c.result);
  }
}

TEST(PowerOperations, FailedCommandFailsTheOperation) {
  auto runner = std::make_shared<testing::RecordingRunner>([](const base::proc::Options&) {
    base::proc::Outcome outcome;
    outcome.status = base::fail(base::Error("exit status 1"));
    return outcome;
  });
  operationSettings settings;
  settings.runner = runner;
  settings.lookPath = [](std::string_view) -> base::Result<std::string> { return std::string("/bin/systemctl"); };
  ServerOperationResult result = buildServerOperationResult(testContext(), settings, request("server.reboot", "", true));
  EXPECT_EQ(result.status, "failed");
  EXPECT_EQ(result.error, "exit status 1");
  EXPECT_EQ(result.result, "{}");
}

// Points $PATH at a directory for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(InspectOperations, MissingFindmntStillSucceedsWithTheLookupError) {
  auto df = base::proc::lookPath("df");
  if (!df) GTEST_SKIP() << "no df on this host";
  TempDir dir;
  std::filesystem::create_symlink(*df, dir.file("df"));
  ScopedPath path(dir.path());
  ServerOperationResult result = buildServerOperationResult(testContext(), {}, request("disk.inspect"));
  EXPECT_EQ(result.status, "succeeded");
  boost::json::object object = resultObject(result);
  EXPECT_EQ(member(object, "mounts", "error"), "exec: \"findmnt\": executable file not found in $PATH");
  EXPECT_EQ(member(object, "filesystems", "error"), "");
  EXPECT_THAT(member(object, "filesystems", "output"), HasSubstr("Filesystem"));
}

TEST(InspectOperations, SystemInspectionRunsTheHostsPrograms) {
  for (const char* program : {"hostname", "uname", "uptime", "free", "df", "ip"}) {
    if (!base::proc::found(program)) GTEST_SKIP() << "no " << program << " on this host";
  }
  ServerOperationResult result = buildServerOperationResult(testContext(), {}, request("system.inspect"));
  EXPECT_EQ(result.status, "succeeded");
  boost::json::object object = resultObject(result);
  std::vector<std::string> keys;
  for (const auto& entry : object) keys.emplace_back(entry.key());
  EXPECT_THAT(keys, ElementsAre("disk", "hostname", "interfaces", "kernel", "memory", "uptime"));
  char hostname[256] = {};
  ::gethostname(hostname, sizeof hostname - 1);
  EXPECT_EQ(member(object, "hostname", "output"), std::string(hostname) + "\n");
  EXPECT_EQ(member(object, "kernel", "error"), "");
  EXPECT_THAT(member(object, "kernel", "output"), HasSubstr("Linux"));
  EXPECT_THAT(member(object, "interfaces", "output"), HasSubstr("lo"));
}

TEST(InspectOperations, NetworkInspectionWithoutWireGuardReportsItUnconfigured) {
  auto runner = std::make_shared<testing::RecordingRunner>();
  operationSettings settings;
  settings.runner = runner;
  ServerOperationResult result = buildServerOperationResult(testContext(), settings, request("network.inspect"));
  EXPECT_EQ(result.status, "succeeded");
  EXPECT_EQ(member(resultObject(result), "wireguard", "error"), "command is not configured");
  EXPECT_THAT(runner->calls(), ElementsAre(ElementsAre("ip", "-j", "address"), ElementsAre("ip", "-j", "route")));

  settings.wireGuardBinary = "/usr/bin/wg";
  buildServerOperationResult(testContext(), settings, request("network.inspect"));
  EXPECT_THAT(runner->calls().back(), ElementsAre("/usr/bin/wg", "show", "all", "dump"));
}

TEST(InspectOperations, NetworkInspectionKeepsWireGuardKeysOnTheHost) {
  constexpr std::string_view kPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  constexpr std::string_view kPreshared = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
  constexpr std::string_view kPublic = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  constexpr std::string_view kPeer = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  TempDir dir;
  testsupport::writeScript(
      dir.file("wg"),
      fmt::format("printf 'wg0\\t{0}\\t{2}\\t51820\\toff\\n'\n"
                  "printf 'wg0\\t{3}\\t{1}\\t192.0.2.7:51820\\t10.0.0.2/32\\t1700000000\\t100\\t200\\t25\\n'\n"
                  "printf 'wg1\\t{0}\\t{2}\\t51821\\toff\\n'\n"
                  "printf 'wg1\\t{3}\\t(none)\\t(none)\\t10.0.1.2/32\\t0\\t0\\t0\\toff\\n'\n",
                  kPrivate, kPreshared, kPublic, kPeer));
  operationSettings settings;
  settings.wireGuardBinary = dir.file("wg");
  ServerOperationResult result = buildServerOperationResult(testContext(), settings, request("network.inspect"));
  EXPECT_EQ(result.status, "succeeded");
  EXPECT_EQ(result.result.find(kPrivate), std::string::npos) << result.result;
  EXPECT_EQ(result.result.find(kPreshared), std::string::npos) << result.result;
  EXPECT_EQ(member(resultObject(result), "wireguard", "output"),
            fmt::format("wg0\t(hidden)\t{0}\t51820\toff\n"
                        "wg0\t{1}\t(hidden)\t192.0.2.7:51820\t10.0.0.2/32\t1700000000\t100\t200\t25\n"
                        "wg1\t(hidden)\t{0}\t51821\toff\n"
                        "wg1\t{1}\t(none)\t(none)\t10.0.1.2/32\t0\t0\t0\toff\n",
                        kPublic, kPeer));
}

TEST(InspectOperations, CommandPastTheLimitReportsTheDeadline) {
  TempDir dir;
  testsupport::writeScript(dir.file("docker"), "echo partial; exec sleep 30\n");
  operationSettings settings;
  settings.dockerBinary = dir.file("docker");
  settings.commandTimeLimit = 1s;
  ServerOperationResult ps = buildServerOperationResult(testContext(), settings, request("docker.ps"));
  EXPECT_EQ(ps.status, "succeeded");
  EXPECT_EQ(member(resultObject(ps), "containers", "error"), "context deadline exceeded");
  EXPECT_EQ(member(resultObject(ps), "containers", "output"), "partial\n");

  ServerOperationResult logs =
      buildServerOperationResult(testContext(), settings, request("docker.logs", R"({"container":"web"})"));
  EXPECT_EQ(logs.status, "failed");
  EXPECT_EQ(logs.error, "context deadline exceeded");
}

// Collects what executeServerOperation sends, and when.
struct SentMessages {
  std::vector<std::string> messages;
  std::vector<std::string> events;

  SendFunction sender() {
    return [this](const base::ContextPtr&, std::string message) {
      messages.push_back(std::move(message));
      events.push_back("sent");
      return base::Status();
    };
  }
};

TEST(ExecuteServerOperation, SendsTheResultMessage) {
  SentMessages sent;
  ServerOperationRequest unsupported{" op-9\n", "x", "", false};
  executeServerOperation(testContext(), sent.sender(), {}, unsupported);
  EXPECT_THAT(sent.messages,
              ElementsAre(R"({"operation_result":{"operation_id":"op-9","status":"failed","result":{},)"
                          R"("error":"unsupported server operation \"x\""},"type":"server.operation_result"})"));
}

TEST(ExecuteServerOperation, QuotesTheUnsupportedActionWithEscapes) {
  ServerOperationResult result = buildServerOperationResult(testContext(), {}, request("a\"b\n"));
  EXPECT_EQ(result.error, "unsupported server operation \"a\\\"b\\n\"");
}

TEST(ExecuteServerOperation, BlankOperationIdRunsAndSendsNothing) {
  auto runner = std::make_shared<testing::RecordingRunner>();
  operationSettings settings;
  settings.runner = runner;
  settings.dockerBinary = "docker";
  SentMessages sent;
  executeServerOperation(testContext(), sent.sender(), settings, ServerOperationRequest{" \t", "docker.ps", "", false});
  EXPECT_TRUE(sent.messages.empty());
  EXPECT_TRUE(runner->calls().empty());
}

TEST(ExecuteServerOperation, SendFailureIsIgnored) {
  int calls = 0;
  SendFunction failing = [&calls](const base::ContextPtr&, std::string) -> base::Status {
    ++calls;
    return base::failf("connection closed");
  };
  executeServerOperation(testContext(), failing, {}, request("x"));
  EXPECT_EQ(calls, 1);
}

TEST(ExecuteServerOperation, UnavailableHooksFailWithTheirMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"storage.mount", "storage operations are not available on this server"},
      {"storage.unmount", "storage operations are not available on this server"},
      {"storage.sync", "storage operations are not available on this server"},
      {"agent.upgrade", "agent upgrade is not available on this server"},
  };
  for (const auto& [action, error] : cases) {
    ServerOperationResult result = buildServerOperationResult(testContext(), {}, request(action));
    EXPECT_EQ(result.status, "failed") << action;
    EXPECT_EQ(result.error, error) << action;
  }
}

TEST(ExecuteServerOperation, StorageActionsGoToTheStorageHook) {
  operationSettings settings;
  std::vector<std::string> seen;
  settings.storageOperation = [&seen](const base::ContextPtr&,
                                      const ServerOperationRequest& request) -> base::Result<ResultValue> {
    seen.push_back(request.action + " " + request.payload);
    if (request.action == "storage.unmount") return base::failf("mount is busy");
    if (request.action == "storage.sync") return ResultValue();
    return ResultValue(R"({"mounted":true})");
  };
  EXPECT_EQ(buildServerOperationResult(testContext(), settings, request("storage.mount", R"({"a":1})")).result,
            R"({"mounted":true})");
  EXPECT_EQ(buildServerOperationResult(testContext(), settings, request("storage.unmount")).error, "mount is busy");
  ServerOperationResult synced = buildServerOperationResult(testContext(), settings, request("storage.sync"));
  EXPECT_EQ(synced.status, "succeeded");
  EXPECT_EQ(synced.result, "{}");
  EXPECT_THAT(seen, ElementsAre(R"(storage.mount {"a":1})", "storage.unmount ", "storage.sync "));
}

// Collects log lines for the life of the object.
class CapturedLog {
 public:
  CapturedLog() {
    base::log::setSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~CapturedLog() { base::log::setSink({}); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

TEST(ExecuteServerOperation, UpgradeAnswersBeforeTheRestart) {
  SentMessages sent;
  operationSettings settings;
  settings.upgradeAgent = [](const base::ContextPtr&, const ServerOperationRequest&) -> base::Result<std::string> {
    return std::string("installed 0.3.0");
  };
  settings.restartAgent = [&sent]() -> base::Status {
    sent.events.push_back("restart");
    return base::failf("exec /usr/local/bin/ondrel-server-agent: permission denied");
  };
  CapturedLog log;
  executeServerOperation(testContext(), sent.sender(), settings, request("agent.upgrade"));
  EXPECT_THAT(sent.events, ElementsAre("sent", "restart"));
  ASSERT_EQ(sent.messages.size(), 1u);
  EXPECT_THAT(sent.messages[0], HasSubstr(R"("status":"succeeded","result":"installed 0.3.0")"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("level=ERROR msg=\"restart upgraded server Agent failed\" "
                                        "err=\"exec /usr/local/bin/ondrel-server-agent: permission denied\""));
}

TEST(ExecuteServerOperation, FailedUpgradeDoesNotRestart) {
  SentMessages sent;
  operationSettings settings;
  settings.upgradeAgent = [](const base::ContextPtr&, const ServerOperationRequest&) -> base::Result<std::string> {
    return base::failf("artifact signature is invalid");
  };
  settings.restartAgent = [&sent]() -> base::Status {
    sent.events.push_back("restart");
    return {};
  };
  executeServerOperation(testContext(), sent.sender(), settings, request("agent.upgrade"));
  EXPECT_THAT(sent.events, ElementsAre("sent"));
  EXPECT_THAT(sent.messages[0], HasSubstr(R"("status":"failed","result":{},"error":"artifact signature is invalid")"));
}

}  // namespace
}  // namespace operations
