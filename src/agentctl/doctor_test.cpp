/*
 * Runs the doctor command in process against a made-up host and checks its exit status and report
 * lines. A test builds a doctorSetup, changes its fields or files and calls run, which starts an
 * HTTPS Manager if none is running, writes the state file and the docker script, and passes flags
 * and an environment that replace the real uid, /sys, /proc and variables. The broken cases share
 * one parameterised test that expects exit status 1, an exact list of failing checks and a next
 * step after the arrow. The last test covers parseHTTPDate by itself.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/live_status.h"
#include "agent/state.h"
#include "agentctl/command.h"
#include "agentctl/doctor_manager_date.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "support/connect_proxy.h"
#include "support/https_server.h"
#include "support/testsupport.h"
#include "transport/test_pki.h"

namespace agentctl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ConnectProxy;
using testsupport::ConnectProxyOptions;
using testsupport::HttpsServer;
using testsupport::HttpsServerOptions;

// The inverse of parseHTTPDate, used for the Manager's Date header. It uses gmtime_r because the
// format ends in a literal GMT, so local time would shift the clock check by the zone's offset.
std::string httpDate(const base::Time& time) {
  const time_t seconds = static_cast<time_t>(time.unixSeconds);
  struct tm parts {};
  ::gmtime_r(&seconds, &parts);
  // The text takes 29 characters and a terminating zero, so 64 bytes leave room to spare.
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// A socket bound to a loopback port for the test's life, listening or not.
// Bound but not listening, the port refuses connections and no other
// program can take it meanwhile (a closed port could be reused at once).
class loopbackPort {
 public:
  explicit loopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which asks the kernel for a free one, so tests running side by side do
    // not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      // Nothing ever calls accept. The kernel still completes the TCP connection from the backlog,
      // so a client connects and then waits for bytes that never come.
      EXPECT_EQ(::listen(fd_, 1), 0);
    }
    // Only getsockname can tell which port the kernel picked. It comes back in network byte order,
    // hence ntohs.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~loopbackPort() { close(); }
  uint16_t port() const { return port_; }

 private:
  void close() {
    // Resetting fd_ afterwards makes a second close harmless, and a socket that was never opened
    // is skipped.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A healthy host: enrolled with a client certificate, a Manager on
// 127.0.0.1 that a CA of the test's own signed, fake host programs that
// answer as a working host's would, WireGuard's module loaded and
// forwarding on. Each test breaks one thing.
class doctorSetup {
 public:
  doctorSetup() {
    ca = transport::testing::mustCA("doctor test CA");
    auto server =
        transport::testing::mustIssue(ca, transport::testing::serverCertOptions({"manager.test"}, {"127.0.0.1"}));
    serverCertPem = server.certPem;
    serverKeyPem = server.keyPem;
    device = transport::testing::mustDeviceCertificate(ca);
    // Written here and not in run, so that a broken case can overwrite the bundle and have its
    // version survive until the command reads it.
    testsupport::writeFile(dir.file("ca.pem"), ca.certPem);

    // These values stay in memory until saveFiles writes them, so a test can still change the
    // state before run.
    state.server_id = "srv-7";
    // The healthy test searches the report for this token and for the private key below, so both
    // must be text that would not appear there by chance.
    state.connection_token = "token-secret-1234567890";
    state.device_private_key = base::crypto::base64Encode(device.privateKey);
    state.device_identity = "odi-0123";
    state.pool_id = "pool-a";
    state.device_certificate = device.certPem;
    // Thirty days ahead keeps the certificate check at ok; the expired case moves this to an hour
    // ago.
    state.device_certificate_expires_at = base::Time::nowUTC().add(30 * 24h);

    // A single line on standard output is what checkDocker takes as the engine version, here
    // 27.3.1.
    dockerScript = "echo 27.3.1\n";
    std::filesystem::create_directories(dir.file("bin"));
    // The program check only looks these up and does not run them, so an empty success is enough.
    // wireguard-go is left out on purpose of the list, as the module directory below already
    // satisfies that check.
    for (const char* program : {"wg", "ip", "iptables", "sysctl"}) {
      testsupport::writeScript(dir.file(std::string("bin/") + program), "exit 0\n");
    }
    // An existing directory is all checkWireGuard asks for, since it only calls stat on the path.
    std::filesystem::create_directories(dir.file("sys/module/wireguard"));
    std::filesystem::create_directories(dir.file("proc/sys/net/ipv4"));
    testsupport::writeFile(dir.file("proc/sys/net/ipv4/ip_forward"), "1\n");
    std::filesystem::create_directories(dir.file("pools"));
  }

  // Starts the Manager and writes the files; call after breaking things.
  commandResult run() {
    // A test that needs the port for its URL has already started the Manager, and a second run on
    // the same setup keeps the first one.
    if (!manager) startManager();
    saveFiles();
    // Written on each run, so a dockerScript changed by the test takes effect.
    testsupport::writeScript(dir.file("bin/docker"), dockerScript);
    std::vector<std::string> args = {"doctor",
                                     "--manager", managerURL.empty() ? manager->url("/") : managerURL,
                                     "--tls-ca", dir.file("ca.pem"),
                                     "--state", dir.file("state/agent.json"),
                                     "--status-file", dir.file("run/status.json"),
                                     "--executor", "--docker-binary", dir.file("bin/docker"),
                                     "--network-agent",
                                     "--wireguard-binary", dir.file("bin/wg"),
                                     "--wireguard-go-binary", dir.file("bin/wireguard-go"),
                                     "--ip-binary", dir.file("bin/ip"),
                                     "--iptables-binary", dir.file("bin/iptables"),
                                     "--sysctl-binary", dir.file("bin/sysctl"),
                                     "--storage-node-root", dir.file("pools"),
                                     "--storage-listen", storageListen};
    // The same field decides whether the Manager asks for a client certificate, so the flag and
    // the server agree.
    if (requireMTLS) args.push_back("--require-mtls");
    // The extra flags come last so that they override the defaults above: the missing wg case
    // gives --wireguard-binary a second time and expects the second path to count.
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // A path that should not exist, so that a packaged file on the test machine cannot lend its
    // settings to the run.
    std::string environmentFile = "/nonexistent/ondrel-server-agent";
    if (!packagedSettings.empty()) {
      // The flags and these lines in the packaged file, none on the command line.
      environmentFile = dir.file("ondrel-server-agent");
      std::string flags;
      // Starts at 1 to leave out the word doctor, which stays on the command line. The arguments
      // are joined by single spaces with no quoting, so they must not contain spaces or quotes
      // themselves.
      for (size_t i = 1; i < args.size(); ++i) flags += (i > 1 ? " " : "") + args[i];
      testsupport::writeFile(environmentFile, "ONDREL_SERVER_AGENT_ARGS=\"" + flags + "\"\n" + packagedSettings);
      args = {"doctor"};
    }

    commandEnvironment env;
    // Lookups see only the test's map, so a proxy variable set in the developer's own shell cannot
    // change the result. The map is copied into the lambda.
    env.startup.getenv = [vars = environment](const char* name) -> std::optional<std::string> {
      auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
    env.environmentFile = environmentFile;
    // Pretends to be root by default, so the tests pass under an ordinary account.
    env.doctor.effectiveUser = [uid = uid] { return uid; };
    env.doctor.sysRoot = dir.file("sys");
    env.doctor.procRoot = dir.file("proc");
    env.doctor.timeLimit = timeLimit;
    return runAgentctl(args, env);
  }

  void startManager() {
    // The third value is the CA for client certificates; it is left empty when the Manager should
    // not ask for one.
    HttpsServerOptions options{serverCertPem, serverKeyPem, requireMTLS ? clientCaPem() : std::string(), 0};
    // The handler captures this and reads managerClockAhead at each request, so the setup must
    // stay where it is while the Manager runs.
    manager = std::make_unique<HttpsServer>(options, [this](const testsupport::HttpRequest&) {
      testsupport::HttpReply reply;
      // Any HTTP answer proves that the handshake went through, and the doctor reports a 404 as
      // ok. The Date header is what the clock check compares with.
      reply.status = 404;
      reply.headers.push_back({"Date", httpDate(base::Time::nowUTC().add(managerClockAhead))});
      return reply;
    });
  }

  std::string clientCaPem() const { return clientCa.empty() ? ca.certPem : clientCa; }

  // Returns void because ASSERT_TRUE needs that. A failed save ends this method alone, and run
  // carries on with the command.
  void saveFiles() {
    std::filesystem::create_directories(dir.file("state"));
    ::chmod(dir.file("state").c_str(), 0700);
    // Without enrollment no state file is written at all, which is how the doctor meets a host
    // that was never enrolled.
    if (enrolled) {
      ASSERT_TRUE(agent::saveState(dir.file("state/agent.json"), state));
      ::chmod(dir.file("state/agent.json").c_str(), stateMode);
    }
  }

  testsupport::TempDir dir;
  base::certs::KeyAndCert ca;
  std::string serverCertPem;
  std::string serverKeyPem;
  transport::testing::DeviceCertificate device;
  agent::agentState state;
  bool enrolled = true;
  // Applied by chmod after the save, so the mode is exact whatever the umask or saveState chose.
  mode_t stateMode = 0600;
  bool requireMTLS = true;
  std::string clientCa;  // the CA the Manager wants client certificates from; empty: ours
  // Positive values put the Manager ahead, so the report says that this host is behind.
  base::Duration managerClockAhead{0};
  std::string dockerScript;
  std::string managerURL;  // empty: the test Manager's own
  // Port 0 lets the kernel choose, so the bind check passes on any machine.
  std::string storageListen = "127.0.0.1:0";
  std::vector<std::string> extraArgs;
  std::map<std::string, std::string> environment;
  std::string packagedSettings;  // set: the flags go to the packaged file, after these lines
  uid_t uid = 0;
  // Cases with a peer that never answers cut this to 200ms, or they would each wait the full ten
  // seconds.
  base::Duration timeLimit = 10s;
  // Declared after managerClockAhead, which its handler reads, so it is destroyed first.
  std::unique_ptr<HttpsServer> manager;
  std::unique_ptr<ConnectProxy> proxy;
  // Owned by the setup so that the port stays taken after breakIt returns and through the whole
  // run.
  std::unique_ptr<loopbackPort> heldPort;
};

// Keeps the report's order, which the callers rely on when they take the first failing line.
std::vector<std::string> linesStartingWith(const std::string& output, std::string_view prefix) {
  std::vector<std::string> found;
  for (auto line : base::splitLines(output)) {
    if (line.starts_with(prefix)) found.emplace_back(line);
  }
  return found;
}

// The status column is four characters wide, so the search starts at index 4. In "fail  docker: no
// server version" the name starts at 6 and the colon is at 12, which gives the six letters of
// docker. A check name must not contain a colon.
std::string checkNameOf(const std::string& line) {
  const auto start = line.find_first_not_of(' ', 4);
  return line.substr(start, line.find(':') - start);
}

// Returns names in report order, so comparing with a list also checks the order of the checks.
std::vector<std::string> failedChecks(const std::string& output) {
  std::vector<std::string> names;
  for (const auto& line : linesStartingWith(output, "fail")) names.push_back(checkNameOf(line));
  return names;
}

TEST(AgentctlDoctorTest, HealthyHostPassesEveryCheckWithTheClientCertificate) {
  doctorSetup setup;
  auto result = setup.run();

  EXPECT_EQ(result.exitStatus, 0) << result.standardOutput;
  EXPECT_EQ(result.standardError, "");
  EXPECT_THAT(linesStartingWith(result.standardOutput, "fail"), ::testing::IsEmpty());
  // Free space depends on the machine the test runs on.
  EXPECT_THAT(linesStartingWith(result.standardOutput, "warn"),
              ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre(HasSubstr("free space: "))));
  // The port is read after run because that is where the Manager starts in this test.
  const std::string port = std::to_string(setup.manager->port());
  for (const std::string& expected : std::vector<std::string>{
           "ok    root: running as root", "ok    enrolled: server srv-7", "ok    manager name: 127.0.0.1 is 127.0.0.1",
        "ok    manager tcp: connected to 127.0.0.1:" + port,
        "ok    manager tls: 127.0.0.1:" + port + ": handshake verified with the client certificate, HTTP 404",
        "ok    clock: this host is", "ok    client certificate: valid until", "ok    docker: engine 27.3.1",
        "ok    wg: ", "ok    wireguard: kernel module loaded", "ok    ipv4 forwarding: on",
        "ok    gateway port: 127.0.0.1:0 is free"}) {
    EXPECT_THAT(result.standardOutput, HasSubstr(expected));
  }
  // The handshake presented the device certificate.
  ASSERT_EQ(setup.manager->clientPublicKeys().size(), 1u);
  // Comparing raw keys shows that the certificate came from this setup's state and not merely from
  // the same CA.
  EXPECT_EQ(transport::testing::rawEd25519Key(setup.manager->clientPublicKeys().front()), setup.device.publicKey);
  // No secret reaches the report.
  EXPECT_THAT(result.standardOutput, Not(HasSubstr(setup.state.connection_token)));
  EXPECT_THAT(result.standardOutput, Not(HasSubstr(setup.state.device_private_key)));
}

TEST(AgentctlDoctorTest, ReachesTheManagerThroughTheProxyFromTheEnvironment) {
  doctorSetup setup;
  // Started early because the URL below needs the port; run then leaves it alone.
  setup.startManager();
  const std::string target = "manager.test:" + std::to_string(setup.manager->port());
  const std::string managerAddress = "127.0.0.1:" + std::to_string(setup.manager->port());
  // The proxy maps the name to the real loopback address. The name manager.test has no address of
  // its own, so success means that the proxy, not this host, found the Manager.
  ConnectProxy proxy(ConnectProxyOptions{"127.0.0.1", 0, {{target, managerAddress}}});
  setup.managerURL = "https://" + target + "/";
  setup.environment["HTTPS_PROXY"] = proxy.url();
  auto result = setup.run();

  EXPECT_EQ(result.exitStatus, 0) << result.standardOutput;
  EXPECT_THAT(result.standardOutput, HasSubstr("ok    proxy name: 127.0.0.1 is 127.0.0.1"));
  EXPECT_THAT(result.standardOutput, HasSubstr("ok    manager proxy: proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                                               " opened a tunnel to " + target));
  EXPECT_THAT(result.standardOutput, HasSubstr("ok    manager tls: " + target + ": handshake verified"));
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().front().method, "CONNECT");
  EXPECT_EQ(proxy.requests().front().target, target);
}

TEST(AgentctlDoctorTest, WithoutFlagsTakesTheProxyOfThePackagedSettings) {
  doctorSetup setup;
  setup.startManager();
  const std::string target = "manager.test:" + std::to_string(setup.manager->port());
  const std::string managerAddress = "127.0.0.1:" + std::to_string(setup.manager->port());
  ConnectProxy proxy(ConnectProxyOptions{"127.0.0.1", 0, {{target, managerAddress}}});
  setup.managerURL = "https://" + target + "/";
  // The credentials must reach the proxy but not the report; the checks below look at both sides.
  setup.packagedSettings = "# A proxy towards the Manager\nHTTPS_PROXY=\"" + proxy.url("user:secret-pass") + "\"\n";
  // Differs from the packaged proxy, so a run that took the shell's value would not record a
  // request on the test proxy.
  setup.environment["HTTPS_PROXY"] = "http://127.0.0.1:1";  // this shell's, not the service's
  auto result = setup.run();

  EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
  EXPECT_THAT(result.standardOutput, HasSubstr("ok    manager proxy: proxy 127.0.0.1:" + std::to_string(proxy.port())));
  EXPECT_THAT(result.standardOutput, Not(HasSubstr("secret-pass")));
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().front().target, target);
  // Basic authentication is the base64 of user and password joined by a colon.
  EXPECT_EQ(proxy.requests().front().proxyAuthorization,
            "Basic " + base::crypto::base64Encode("user:secret-pass"));
}

struct brokenCase {
  std::string name;
  std::function<void(doctorSetup&)> breakIt;
  std::vector<std::string> failing;  // the checks that fail, in order
  std::string detail;                // in the first failing line
  std::string nextStep;              // in the first failing line, after "->"
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const brokenCase& c, std::ostream* out) { *out << c.name; }

class AgentctlDoctorBrokenTest : public ::testing::TestWithParam<brokenCase> {};

// Comparing the complete list of failures also catches a broken part that drags unrelated checks
// down with it.
TEST_P(AgentctlDoctorBrokenTest, FailsTheBrokenCheckAloneWithItsNextStep) {
  const auto& c = GetParam();
  doctorSetup setup;
  c.breakIt(setup);
  auto result = setup.run();

  EXPECT_EQ(result.exitStatus, 1) << result.standardOutput;
  EXPECT_EQ(failedChecks(result.standardOutput), c.failing) << result.standardOutput;
  auto lines = linesStartingWith(result.standardOutput, "fail");
  ASSERT_FALSE(lines.empty());
  // The line is split at the arrow so that text in the detail cannot satisfy the expectation for
  // the next step, or the other way round.
  const auto arrow = lines.front().find(" -> ");
  ASSERT_NE(arrow, std::string::npos) << lines.front();
  EXPECT_THAT(lines.front().substr(0, arrow), HasSubstr(c.detail));
  EXPECT_THAT(lines.front().substr(arrow), HasSubstr(c.nextStep));
}

INSTANTIATE_TEST_SUITE_P(
    BrokenSetups, AgentctlDoctorBrokenTest,
    ::testing::Values(
        brokenCase{"NotRoot", [](doctorSetup& s) { s.uid = 1000; }, {"root"}, "running as uid 1000", "sudo"},
        brokenCase{"StateFileReadableByOthers", [](doctorSetup& s) { s.stateMode = 0644; }, {"state file"},
                   "mode 0644", "chmod 600"},
        brokenCase{"NotEnrolled", [](doctorSetup& s) { s.enrolled = false; s.requireMTLS = false; }, {"enrolled"},
                   "no server id or connection token", "enrollment token"},
        brokenCase{"CABundleWithoutCertificates",
                   [](doctorSetup& s) { testsupport::writeFile(s.dir.file("ca.pem"), "not a certificate\n"); },
                   {"manager CA", "manager tls"}, "ca.pem: TLS CA bundle does not contain a certificate", "--tls-ca"},
        brokenCase{"CAOfAnotherAuthority",
                   [](doctorSetup& s) {
                     // The file is a valid bundle, so the CA check passes, and only the chain to
                     // the Manager's certificate fails to verify.
                     testsupport::writeFile(s.dir.file("ca.pem"), transport::testing::mustCA("other CA").certPem);
                   },
                   {"manager tls"}, "certificate verify failed", "give --tls-ca the CA that signed"},
        brokenCase{"ManagerPortClosed",
                   [](doctorSetup& s) {
                     // Bound without listening, so the kernel refuses the connection at once.
                     s.heldPort = std::make_unique<loopbackPort>(false);
                     s.managerURL = "https://127.0.0.1:" + std::to_string(s.heldPort->port()) + "/";
                   },
                   {"manager tcp"}, "connection refused", "check --manager"},
        brokenCase{"WrongServerName", [](doctorSetup& s) { s.extraArgs = {"--tls-server-name", "other.test"}; },
                   {"manager tls"}, "hostname mismatch", "does not name other.test: correct --tls-server-name"},
        brokenCase{"ProxyRefusesTheTunnel",
                   [](doctorSetup& s) {
                     s.startManager();
                     // The proxy listens and answers, but with 502 instead of a tunnel. The case
                     // therefore fails at the proxy step, not at its TCP connection.
                     s.proxy = std::make_unique<ConnectProxy>(ConnectProxyOptions{"127.0.0.1", 502, {}});
                     s.environment["HTTPS_PROXY"] = s.proxy->url();
                     s.managerURL = "https://manager.test:" + std::to_string(s.manager->port()) + "/";
                   },
                   {"manager proxy"}, "refused the tunnel to manager.test", "HTTPS_PROXY"},
        brokenCase{"ProxyNeverAnswers",
                   [](doctorSetup& s) {
                     s.heldPort = std::make_unique<loopbackPort>(true);
                     s.environment["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(s.heldPort->port());
                     // This port is never contacted, because the tunnel to it does not open; it
                     // only has to appear in the message.
                     s.managerURL = "https://manager.test:18443/";
                     s.timeLimit = 200ms;
                   },
                   {"manager proxy"}, "to manager.test:18443: no answer within 200ms", "HTTPS_PROXY"},
        brokenCase{"ManagerRefusesTheClientCertificate",
                   [](doctorSetup& s) { s.clientCa = transport::testing::mustCA("other client CA").certPem; },
                   {"manager tls"}, "alert", "still accepts this host's client certificate"},
        // A peer that takes the connection and never answers ends at the time limit.
        brokenCase{"ManagerNeverAnswersTheHandshake",
                   [](doctorSetup& s) {
                     // The TCP check passes because the kernel accepts the connection, and the TLS
                     // handshake then waits until the limit.
                     s.heldPort = std::make_unique<loopbackPort>(true);
                     s.managerURL = "https://127.0.0.1:" + std::to_string(s.heldPort->port()) + "/";
                     s.timeLimit = 200ms;
                   },
                   {"manager tls"}, ": no answer within 200ms", "did not answer: check that --manager names its TLS port"},
        brokenCase{"ClockTenMinutesBehind", [](doctorSetup& s) { s.managerClockAhead = 10min; }, {"clock"},
                   "behind the Manager", "synchronise the clock"},
        brokenCase{"ClientCertificateExpired",
                   [](doctorSetup& s) { s.state.device_certificate_expires_at = base::Time::nowUTC().add(-1h); },
                   {"client certificate"}, "expired at", "new enrollment token"},
        brokenCase{"WireGuardToolMissing",
                   [](doctorSetup& s) { s.extraArgs = {"--wireguard-binary", s.dir.file("missing/wg")}; }, {"wg"},
                   "missing/wg", "install wireguard-tools"},
        brokenCase{"DockerDown",
                   [](doctorSetup& s) {
                     // The message goes to standard error, whose first line checkDocker appends
                     // after the exit status.
                     s.dockerScript = "echo 'Cannot connect to the Docker daemon' >&2\nexit 1\n";
                   },
                   {"docker"}, "exit status 1: Cannot connect to the Docker daemon", "start the Docker engine"},
        brokenCase{"DockerHangs",
                   [](doctorSetup& s) {
                     // exec replaces the shell with sleep, so there is no separate child left to
                     // outlive the script when the limit ends it.
                     s.dockerScript = "exec sleep 600\n";
                     s.timeLimit = 200ms;
                   },
                   {"docker"}, "version: no answer within 200ms", "start the Docker engine"},
        brokenCase{"GatewayPortHeldByAnotherProgram",
                   [](doctorSetup& s) {
                     // The holder does not set SO_REUSEADDR, so the option in tryBind does not let
                     // it share the port.
                     s.heldPort = std::make_unique<loopbackPort>(true);
                     s.storageListen = "127.0.0.1:" + std::to_string(s.heldPort->port());
                   },
                   {"gateway port"}, "address already in use", "--storage-listen"}),
    [](const auto& info) { return info.param.name; });

TEST(AgentctlDoctorTest, ProgramOutputCannotDriveTheTerminal) {
  doctorSetup setup;
  // The script's printf turns \033 into a real escape byte; followed by [2J it would clear a
  // terminal that printed it unchanged.
  setup.dockerScript = "printf 'boom\\033[2J\\n' >&2\nexit 1\n";
  auto result = setup.run();

  EXPECT_THAT(result.standardOutput, Not(HasSubstr("\x1b")));
  // The escape byte has to show up as the four visible characters \x1b, so the message stays
  // readable instead of being dropped.
  EXPECT_THAT(result.standardOutput, HasSubstr("exit status 1: boom\\x1b[2J -> start the Docker engine"));
}

TEST(AgentctlDoctorTest, GatewayPortOfTheRunningAgentIsNotAConflict) {
  doctorSetup setup;
  loopbackPort held(true);
  setup.storageListen = "127.0.0.1:" + std::to_string(held.port());
  auto status = agent::startingLiveStatus("", base::Time::nowUTC(), 60s);
  // The test's own pid stands for the agent, since that process is certain to be alive during the
  // run.
  status.agent.pid = ::getpid();
  // Must be set, as an empty listen address makes the doctor ignore the status and try the bind,
  // which would fail on the held port.
  status.gateway.listen = setup.storageListen;
  ASSERT_TRUE(agent::saveLiveStatus(setup.dir.file("run/status.json"), status));
  auto result = setup.run();

  EXPECT_EQ(result.exitStatus, 0) << result.standardOutput;
  EXPECT_THAT(result.standardOutput,
              HasSubstr("ok    gateway port: " + setup.storageListen + " is served by the running agent"));
}

TEST(AgentctlDoctorTest, WireGuardInUserSpaceWithoutTheModule) {
  doctorSetup setup;
  std::filesystem::remove_all(setup.dir.file("sys/module/wireguard"));
  testsupport::writeScript(setup.dir.file("bin/wireguard-go"), "exit 0\n");
  auto userspace = setup.run();
  EXPECT_THAT(userspace.standardOutput, HasSubstr("ok    wireguard: userspace: " + setup.dir.file("bin/wireguard-go")));

  // The second run reuses the setup with both the module and wireguard-go gone. These checks only
  // warn, so the exit status stays 0.
  std::filesystem::remove(setup.dir.file("bin/wireguard-go"));
  testsupport::writeFile(setup.dir.file("proc/sys/net/ipv4/ip_forward"), "0\n");
  auto neither = setup.run();
  EXPECT_EQ(neither.exitStatus, 0) << neither.standardOutput;
  EXPECT_THAT(neither.standardOutput, HasSubstr("warn  wireguard: no kernel module loaded"));
  EXPECT_THAT(neither.standardOutput, HasSubstr("warn  ipv4 forwarding: off"));
}

TEST(AgentctlDoctorTest, HTTPDates) {
  auto parsed = parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->unixSeconds, 784111777);
  // The empty text fails at the weekday, the second at the hyphen before the month, and the third
  // matches in full but leaves text behind, which only the test for the end of the string catches.
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    EXPECT_FALSE(parseHTTPDate(bad)) << bad;
  }
}

}  // namespace
}  // namespace agentctl
