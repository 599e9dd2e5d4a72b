// The console of a real run: the dev Manager in this process, the real
// agent heartbeating every second, and Debian's chromium reading the pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>

#include "base/context.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/strings.h"
#include "dev-manager/control_hub.h"
#include "dev-manager/dev_manager.h"
#include "support/child_process.h"
#include "support/testsupport.h"
#include "transport/http_client.h"

namespace devmanager {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;

// The agent enrols under this name, and SetUp finds the server's id by it.
constexpr std::string_view kHostname = "console-e2e-host";
// More than the two points that each plotted line must have in the tests below.
constexpr int64_t kHeartbeatsBeforeLooking = 4;

// The tests search the pages for the id in this list, so the two must change together.
constexpr std::string_view kDesiredAllocations =
    R"([{"id":"alloc-console-fixture","kind":"ondrel","desired_state":"running","placement_epoch":1,)"
    R"("resources":{"cpu_cores":1,"memory_bytes":67108864},)"
    R"("spec":{"version":"v1","runtime":"docker","image":"busybox:1","runtime_name":"console-fixture",)"
    R"("entrypoint":"/usr/local/bin/ondrel-node-entrypoint","arguments":["sleep","60"]}}])";
// As above, the tests look for the domain id; the browser test also looks for the attachment id of
// the peer.
constexpr std::string_view kDesiredNetworks =
    R"([{"network_domain_id":"nd-console-fixture","generation":1,"interface_name":"ondc0","address":"10.77.0.2/24",)"
    R"("cidr":"10.77.0.0/24","mtu":1420,"listen_port":51999,"role":"peer","desired_state":"present",)"
    R"("peers":[{"attachment_id":"att-console-peer","public_key":"cGVlci1rZXktb2YtdGhlLWNvbnNvbGUtZml4dHVyZQ==",)"
    R"("allowed_ips":["10.77.0.3/32"],"path":"direct"}]}])";

// Throws when no reply arrives, but returns a reply of any status, so that callers can check for a
// 404 themselves.
transport::Response httpCall(const std::string& method, const std::string& url, std::string body = {}) {
  auto client = transport::NewHTTPClient("", "", nullptr, 30s);
  if (!client) throw std::runtime_error(client.error().message());
  auto reply = client->send(base::Context::background(), transport::Request{method, url, {}, std::move(body)}, 8 << 20);
  if (!reply) throw std::runtime_error(reply.error().message());
  return *reply;
}

// The d attributes of the plotted lines.
std::vector<std::string> seriesPaths(const std::string& html) {
  std::vector<std::string> paths;
  // Expects d to follow class directly, as the page writes it; with the attributes in another
  // order no line would be found and the count of six would fail.
  std::regex re(R"(class="series" d="([^"]*)\")");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it) {
    paths.push_back((*it)[1].str());
  }
  return paths;
}

// Counts commas, which works as long as each point is written as x,y: "M0,10 L5,8" gives 2.
size_t pointsIn(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), ',')); }

// Starts a fresh manager and a real agent process for each test. SetUp returns only once the
// server is enrolled, has desired lists and enough heartbeats, and has finished one operation, so
// the tests can read the pages without waiting.
class ConsoleEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serveSettings settings;
    // Port 0 lets the system pick a free port; the addresses actually in use come from
    // managerURL() and adminURL().
    settings.listen = "127.0.0.1:0";
    settings.adminListen = "127.0.0.1:0";
    settings.dataDir = dir_.file("manager");
    auto started = devManager::start(settings);
    ASSERT_TRUE(started) << started.error().message();
    manager_ = std::move(*started);

    std::filesystem::create_directories(dir_.file("agent/run"));
    agent_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{testsupport::builtProgram("ondrel-server-agent"), "--manager", manager_->managerURL(),
                                 "--tls-ca", manager_->caPath(), "--pool", "p1", "--hostname", std::string(kHostname),
                                 "--state", dir_.file("agent/state.json"), "--status-file",
                                 dir_.file("agent/run/status.json"), "--heartbeat", "1s", "--allow-non-root",
                                 "--storage-node=false"},
        dir_.file("agent/agent.log"));
    // Enrolment happens in the agent's own time, so poll for it. The agent's log goes into the
    // failure message, since the cause would usually be found there.
    ASSERT_TRUE(testsupport::eventually([&] { return manager_->serverNamed(kHostname).has_value(); }, 30s))
        << agent_->output();
    // Must be set before the calls below, because admin() builds its path from it.
    serverId_ = *manager_->serverNamed(kHostname);
    ASSERT_EQ(admin("PUT", "/desired/allocations", std::string(kDesiredAllocations)).status, 200);
    ASSERT_EQ(admin("PUT", "/desired/networks", std::string(kDesiredNetworks)).status, 200);
    ASSERT_TRUE(testsupport::eventually([&] { return heartbeats() >= kHeartbeatsBeforeLooking; }, 30s))
        << agent_->output();
    // One real operation, so the operations table has a row.
    ASSERT_TRUE(testsupport::eventually([&] { return manager_->hub().connected(serverId_); }, 30s));
    // Needs the agent's control connection, which is waited for separately above: the heartbeat
    // count does not show whether the hub has a channel.
    auto id = manager_->hub().startOperation(serverId_, "system.inspect", "", false);
    ASSERT_TRUE(id) << id.error().message();
    // Only makes sure that the operation has ended; that it succeeded is checked through the badge
    // on the server's page.
    auto outcome = manager_->hub().awaitOperation(*id, 60s);
    ASSERT_TRUE(outcome) << outcome.error().message();
  }

  // Also runs when SetUp failed halfway, so the agent may not exist yet. It is stopped before its
  // log is printed, so the log includes what it wrote while stopping.
  void TearDown() override {
    if (agent_) agent_->stop();
    if (HasFailure() && agent_) std::cerr << "--- agent log\n" << agent_->output();
  }

  transport::Response admin(const std::string& method, const std::string& path, std::string body = {}) {
    return httpCall(method, manager_->adminURL() + "/admin/servers/" + serverId_ + path, std::move(body));
  }

  // A body that is not a JSON object counts as 0, so the polling in SetUp simply goes on.
  int64_t heartbeats() {
    auto value = base::json::parse(admin("GET", "/heartbeat").body);
    int64_t count = 0;
    if (value && value->is_object()) (void)base::json::readInt64(value->get_object(), "heartbeats", count);
    return count;
  }

  std::string consoleURL(const std::string& path) const { return manager_->adminURL() + path; }

  // Members are destroyed from the bottom up: the agent goes before the manager it talks to, and
  // the directory holding the files of both goes last.
  testsupport::TempDir dir_;
  std::unique_ptr<devManager> manager_;
  std::unique_ptr<testsupport::ChildProcess> agent_;
  std::string serverId_;
};

TEST_F(ConsoleEndToEndTest, TheAdminListenerServesTheConsoleBesideTheAdminApi) {
  auto index = httpCall("GET", consoleURL("/"));
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(transport::headerValue(index.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(index.body, AllOf(HasSubstr("data-server-id=\"" + serverId_ + "\""), HasSubstr(std::string(kHostname)),
                                HasSubstr(">connected<"), HasSubstr(">0.2.13<")));

  auto page = httpCall("GET", consoleURL("/servers/" + serverId_));
  ASSERT_EQ(page.status, 200);
  auto paths = seriesPaths(page.body);
  ASSERT_EQ(paths.size(), 6u);
  // A line with a single point would mean that the heartbeats did not reach the history as
  // separate samples.
  for (const auto& path : paths) EXPECT_GE(pointsIn(path), 2u) << path;
  EXPECT_THAT(page.body, AllOf(HasSubstr(">alloc-console-fixture<"), HasSubstr(">nd-console-fixture<"),
                               HasSubstr(">system.inspect<"), HasSubstr("badge good\">succeeded<")));

  auto fragment = httpCall("GET", consoleURL("/servers/" + serverId_ + "?fragment=1"));
  EXPECT_THAT(fragment.body, testing::StartsWith("<h1 class=\"hostname\">"));
  EXPECT_EQ(httpCall("GET", consoleURL("/admin/servers")).status, 200) << "the admin API is still there";
  EXPECT_EQ(httpCall("GET", consoleURL("/servers/srv-nobody")).status, 404);
}

// Headless chromium with a throwaway profile, kept off every network but
// loopback; the whole process group goes when the run ends.
class headlessChromium {
 public:
  // Returns the reason why the browser cannot be used, or nothing when it works. Finding the
  // program is not enough, as it may fail to start in a container, so a blank page is loaded as a
  // trial.
  std::optional<std::string> unavailable() {
    if (!base::proc::found("chromium")) return "chromium is not installed (scripts/install-deps installs it)";
    auto probe = run({"--dump-dom", "about:blank"});
    if (probe.exitCode != 0 || probe.output.find("<html") == std::string::npos) {
      std::string why = probe.status ? "no page came back" : probe.status.error().message();
      // Keeps the last 600 characters, where the final error stands: 1000 characters are cut from
      // position 400, while 600 or fewer are kept whole.
      std::string tail = probe.errorOutput.substr(probe.errorOutput.size() > 600 ? probe.errorOutput.size() - 600 : 0);
      return "chromium cannot start here (" + why + "): " + tail;
    }
    return std::nullopt;
  }

  base::proc::Outcome run(std::vector<std::string> args) {
    base::proc::Options options;
    options.argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-extensions", "--disable-default-apps", "--no-proxy-server",
                    "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1", "--user-data-dir=" + profile_.path()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // Files that the browser puts under the home directory land in the temporary profile as well.
    options.extraEnv = {"HOME=" + profile_.path()};
    options.timeLimit = 90s;
    options.outputCap = 16 << 20;
    // The pid is needed after the run, as its negative value addresses the whole process group. It
    // must be above 0: kill with 0 would signal the test's own group.
    auto outcome = base::proc::run(options);
    // Its helpers (zygote, renderer) share the group and may outlive it.
    if (outcome.pid > 0) ::kill(-outcome.pid, SIGKILL);
    return outcome;
  }

 private:
  // Shared by all runs of one object and removed together with it.
  testsupport::TempDir profile_;
};

TEST_F(ConsoleEndToEndTest, ChromiumShowsTheServerItsPlotsAndTheFixtures) {
  headlessChromium chromium;
  // A machine without a working browser skips this test instead of failing it.
  if (auto why = chromium.unavailable()) GTEST_SKIP() << *why;

  auto index = chromium.run({"--dump-dom", consoleURL("/")});
  ASSERT_EQ(index.exitCode, 0) << index.errorOutput;
  EXPECT_THAT(index.output, AllOf(HasSubstr("<tr class=\"server\" data-server-id=\"" + serverId_ + "\">"),
                                  HasSubstr(std::string(kHostname))));

  // The page after its refresh script swapped the live part at least once.
  auto page = chromium.run({"--virtual-time-budget=12000", "--dump-dom", consoleURL("/servers/" + serverId_)});
  // The time budget lets the page's timers run through 12000 virtual milliseconds before the DOM
  // is printed; without it the dump could come before the first refresh.
  ASSERT_EQ(page.exitCode, 0) << page.errorOutput;
  const std::string& dom = page.output;
  EXPECT_THAT(dom, HasSubstr("data-refreshed=")) << "the refresh script did not run";
  EXPECT_EQ(std::count(dom.begin(), dom.end(), '\0'), 0);
  // The same check as on the served HTML, now on the DOM after the swap, so it also shows that the
  // plots survive being replaced by a fragment.
  auto paths = seriesPaths(dom);
  ASSERT_EQ(paths.size(), 6u) << dom.substr(0, 4000);
  for (const auto& path : paths) EXPECT_GE(pointsIn(path), 2u) << "a drawn line joins more than one point: " << path;
  EXPECT_THAT(dom, AllOf(HasSubstr(">alloc-console-fixture<"), HasSubstr(">nd-console-fixture<"),
                         HasSubstr(">att-console-peer<"), HasSubstr(std::string(kHostname))));

  // Pictures for a person to look at.
  std::string shots = testsupport::buildDir() + "/console-screenshots";
  // Lies in the build directory, not in the fixture's temporary one, so the pictures remain after
  // the test.
  std::filesystem::create_directories(shots);
  // The size is written as width,height, the form that --window-size takes.
  struct shot {
    std::string file;
    std::string path;
    std::string size;
  };
  for (const auto& s : std::vector<shot>{{"servers-1280x800.png", "/", "1280,800"},
                                         {"server-1280x800.png", "/servers/" + serverId_, "1280,800"},
                                         {"server-1280x2400.png", "/servers/" + serverId_, "1280,2400"},
                                         {"server-narrow-412x915.png", "/servers/" + serverId_, "412,915"}}) {
    std::string file = shots + "/" + s.file;
    // Removes the picture of an earlier run; otherwise the check that the file exists could pass
    // although nothing was written this time.
    std::filesystem::remove(file);
    auto taken = chromium.run({"--hide-scrollbars", "--window-size=" + s.size, "--screenshot=" + file,
                               consoleURL(s.path)});
    ASSERT_EQ(taken.exitCode, 0) << taken.errorOutput;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    // A PNG file begins with these eight bytes, so an empty file or one in another format fails
    // here.
    EXPECT_EQ(testsupport::readFile(file).substr(0, 8), "\x89PNG\r\n\x1a\n");
    std::cout << "console screenshot: " << file << "\n";
  }
}

}  // namespace
}  // namespace devmanager
