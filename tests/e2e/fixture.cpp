/*
 * Runs the dev Manager and the agent as child processes and gives the tests typed access to both.
 * startManager() must come first: its ready line yields the Manager's URL, the admin URL and the
 * CA path, which startAgent() and the admin calls then use. Tests read state back through the
 * admin HTTP interface, the admin command or the agent's state file. Each start writes its own
 * log, and TearDown() prints the logs after a failure.
 */
#include "e2e/fixture.h"

#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/context.h"
#include "base/json.h"
#include "transport/http_client.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kHeartbeatTimeout = 30s;
constexpr std::string_view kReadyPrefix = "ondrel-dev-manager listening on ";

// "ondrel-dev-manager listening on https://127.0.0.1:P admin http://127.0.0.1:Q ca PATH"
bool parseReadyLine(const std::string& line, std::string& manager, std::string& admin, std::string& ca) {
  if (!line.starts_with(kReadyPrefix)) return false;
  std::istringstream words(line.substr(kReadyPrefix.size()));
  std::string adminWord, caWord;
  words >> manager >> adminWord >> admin >> caWord >> ca;
  // A cut-off line leaves the later words empty, so both markers and the last value are checked
  // before the line is accepted.
  return adminWord == "admin" && caWord == "ca" && !ca.empty();
}

std::string stringField(const boost::json::object& object, std::string_view key) {
  std::string value;
  (void)base::json::readString(object, key, value);
  return value;
}

}  // namespace

devManagerProcess::devManagerProcess(const std::string& dataDir, const std::string& logPath,
                                     std::vector<std::string> extraArgs, const std::string& listen) {
  // Port 0 lets the system choose the admin port, so the real one is known only from the ready
  // line.
  std::vector<std::string> argv = {testsupport::builtProgram("ondrel-dev-manager"), "serve", "--listen", listen,
                                   "--admin-listen", "127.0.0.1:0", "--data-dir", dataDir};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<testsupport::ChildProcess>(std::move(argv), logPath);
  auto line = process_->waitForLine([](const std::string& l) { return l.starts_with(kReadyPrefix); }, kStartTimeout);
  // A constructor cannot return a result, and ADD_FAILURE records the failure without leaving the
  // function. Parsing may have filled managerURL_ already, so it is cleared, and the return skips
  // the port.
  if (!line || !parseReadyLine(*line, managerURL_, adminURL_, caPath_)) {
    ADD_FAILURE() << "the dev Manager did not get ready:\n" << process_->output();
    managerURL_.clear();
    return;
  }
  // The last colon is the one before the port: a URL ending in ":8443" gives 8443, while the
  // scheme's colon comes earlier.
  port_ = static_cast<uint16_t>(std::stoi(managerURL_.substr(managerURL_.rfind(':') + 1)));
}

transport::Response devManagerProcess::adminCall(const std::string& method, const std::string& path,
                                                 std::string body) const {
  auto client = transport::NewHTTPClient("", "", nullptr, std::chrono::seconds(90));
  if (!client) throw std::runtime_error(client.error().message());
  transport::Request request{method, adminURL_ + path, {}, std::move(body)};
  auto reply = client->send(base::Context::background(), request, 16 << 20);
  // Only a failed exchange throws; an HTTP error status comes back for the caller to judge.
  if (!reply) throw std::runtime_error(reply.error().message());
  return *reply;
}

std::vector<serverSummary> devManagerProcess::servers() const {
  auto reply = adminCall("GET", "/admin/servers");
  auto value = base::json::parse(reply.body);
  if (reply.status != 200 || !value || !value->is_object()) throw std::runtime_error("admin servers: " + reply.body);
  std::vector<serverSummary> list;
  for (const auto& item : value->get_object().at("servers").as_array()) {
    const auto& s = item.as_object();
    // A fresh summary for each item keeps one server's values from showing up in the next when a
    // field is missing.
    serverSummary summary;
    summary.id = stringField(s, "id");
    summary.deviceIdentity = stringField(s, "device_identity");
    summary.hostname = stringField(s, "hostname");
    summary.poolId = stringField(s, "pool_id");
    (void)base::json::readInt64(s, "enrollments", summary.enrollments);
    (void)base::json::readInt64(s, "heartbeats", summary.heartbeats);
    (void)base::json::readBool(s, "connected", summary.connected);
    (void)base::json::readBool(s, "revoked", summary.revoked);
    list.push_back(std::move(summary));
  }
  return list;
}

// Fetches the whole list anew on each call, so a polling test sees current values; an unknown id
// gives nullopt.
std::optional<serverSummary> devManagerProcess::server(const std::string& id) const {
  for (auto& s : servers()) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// Runs the same program in its admin role and blocks meanwhile. Failure shows in the outcome's
// exit code, which several tests expect to be 1.
base::proc::Outcome devManagerProcess::adminCommand(std::vector<std::string> args) const {
  base::proc::Options options;
  options.argv = {testsupport::builtProgram("ondrel-dev-manager"), "admin", "--admin", adminURL_};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.timeLimit = std::chrono::seconds(120);
  return base::proc::run(options);
}

agentProcess::agentProcess(const devManagerProcess& manager, const std::string& dir, const agentOptions& options)
    : statePath_(dir + "/state.json"), statusPath_(dir + "/run/status.json") {
  std::string program = options.program.empty() ? testsupport::builtProgram("ondrel-server-agent") : options.program;
  // The one-second heartbeat keeps the tests that wait for several of them short.
  std::vector<std::string> argv = {program,
                                   "--manager",   manager.managerURL(), "--tls-ca",       manager.caPath(),
                                   "--pool",      options.pool,         "--hostname",     options.hostname,
                                   "--state",     statePath_,           "--heartbeat",    "1s",
                                   "--allow-non-root", "--storage-node=false",
                                   "--status-file", statusPath_};
  if (options.requireMtls) argv.push_back("--require-mtls");
  if (!options.token.empty()) {
    argv.push_back("--token");
    argv.push_back(options.token);
  }
  argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
  // Must happen before argv is moved from below. The program name is left out, so agentctlStatus()
  // can hand the rest to another program.
  arguments_.assign(argv.begin() + 1, argv.end());
  process_ = std::make_unique<testsupport::ChildProcess>(std::move(argv), dir + "/agent.log");
}

agentStateFile agentProcess::state() const {
  auto value = base::json::parse(testsupport::readFile(statePath_));
  if (!value || !value->is_object()) throw std::runtime_error("agent state file does not decode");
  const auto& s = value->get_object();
  // Filled by position, so the order here must match the order of the struct's fields.
  return agentStateFile{stringField(s, "server_id"), stringField(s, "connection_token"),
                        stringField(s, "device_certificate"), stringField(s, "device_identity")};
}

devManagerProcess& EndToEndTest::startManager(std::vector<std::string> extraArgs, const std::string& listen) {
  // The growing number gives each start its own log, manager-1.log and then manager-2.log, while
  // the data directory stays the same.
  std::string log = dir_.file("manager-" + std::to_string(++managerStarts_) + ".log");
  // The new process starts before the old object is released, so a test that reuses the port must
  // stop the old one first.
  manager_ = std::make_unique<devManagerProcess>(dataDir(), log, std::move(extraArgs), listen);
  return *manager_;
}

// Needs a started Manager, since manager_ is dereferenced. Agents are held by pointer, so
// references returned earlier stay valid as the list grows.
agentProcess& EndToEndTest::startAgent(const agentOptions& options) {
  std::string dir = dir_.file("agent-" + std::to_string(agents_.size() + 1));
  std::filesystem::create_directories(dir);
  agents_.push_back(std::make_unique<agentProcess>(*manager_, dir, options));
  return *agents_.back();
}

std::optional<serverSummary> EndToEndTest::awaitHeartbeats(int64_t heartbeats) {
  std::optional<serverSummary> found;
  testsupport::eventually(
      [&] {
        auto list = manager_->servers();
        // Counts only when exactly one server is listed, so this wait does not suit a test with
        // several servers.
        if (list.size() == 1 && list[0].heartbeats >= heartbeats) found = list[0];
        return found.has_value();
      },
      kHeartbeatTimeout);
  return found;
}

void EndToEndTest::TearDown() {
  if (!HasFailure()) return;
  for (int i = 1; i <= managerStarts_; ++i) {
    // The name must be built the same way as in startManager(), or the log is not found and prints
    // as empty.
    std::string log = dir_.file("manager-" + std::to_string(i) + ".log");
    std::cerr << "--- dev Manager log " << i << "\n" << (std::filesystem::exists(log) ? testsupport::readFile(log) : "");
  }
  for (auto& agent : agents_) std::cerr << "--- agent log\n" << agent->process().output();
}

base::proc::Outcome agentctlStatus(const agentProcess& agent, bool json) {
  base::proc::Options options;
  options.argv = {testsupport::builtProgram("ondrel-agentctl"), "status"};
  if (json) options.argv.push_back("--json");
  // Hands over the agent's own arguments, so the status program gets the same state and status
  // file paths.
  options.argv.insert(options.argv.end(), agent.arguments().begin(), agent.arguments().end());
  options.timeLimit = std::chrono::seconds(20);
  return base::proc::run(options);
}

}  // namespace e2e
