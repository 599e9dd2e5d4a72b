/*
 * Drives the console in process, with no listener or agent, and checks the HTML it returns. The
 * fixture joins a real registry, hub, desired state and history to the console under a fixed
 * clock; its helpers feed them heartbeats, reports and operation results as an agent would, and
 * get() then asks for a page. Since the clock stands still, ages and dates in the expected text
 * are exact. The tests cover the contents of both pages, escaping of agent text, status codes, an
 * undecodable desired list and the script hash in the security policy.
 */
#include "dev-manager/console_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "dev-manager/console_page.h"
#include "dev-manager/test_clock.h"
#include "support/testsupport.h"

namespace devmanager {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

using testclock::kNow;

// Drops whatever the hub sends. Attaching one is enough to make a server show as connected; the
// agent's answers are supplied by operation() in the fixture.
class quietChannel : public messageChannel {
 public:
  void send(std::string) override {}
  void close() override {}
};

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". The needles used here cannot overlap themselves.
size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The cpu argument sets two series at once: the CPU percentage and, times 100, the receive rate,
// so 10 gives 10 % and 1000 B/s. The other figures are fixed, such as an uptime of 3700 s, which
// the page shows as 1 h 1 min. The label value is quoted as JSON, so a test can pass markup in it
// and the body still parses.
std::string heartbeat(double cpu, std::string_view labelValue = "r7") {
  return fmt::format(
      R"({{"agent_version":"0.2.13","runtime":"none","addresses":["192.0.2.10"],"labels":{{"rack":{}}},)"
      R"("capacity":{{"cpu_cores":4,"memory_bytes":8589934592,"disk_bytes":107374182400}},)"
      R"("telemetry":{{"cpu_percent":{},"memory_used_bytes":2147483648,"memory_total_bytes":8589934592,)"
      R"("disk_used_bytes":53687091200,"disk_total_bytes":107374182400,"network_rx_bytes_per_second":{},)"
      R"("network_tx_bytes_per_second":300,"load_1":0.5,"uptime_seconds":3700}}}})",
      base::json::quoteString(labelValue), cpu, cpu * 100);
}

// "/servers/x?fragment=1" as the HTTP server hands it over.
httpRequest requestFor(std::string_view target, std::string_view method) {
  httpRequest request{.method = std::string(method), .target = std::string(target)};
  std::string_view path = target.substr(0, target.find('?'));
  // Splits after the leading slash and keeps empty segments. "/servers/x" gives "servers" and "x";
  // "/servers/" gives "servers" and an empty one; "/" has size 1, so the loop runs once and gives
  // a single empty segment.
  for (size_t start = 1; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    request.segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  // Only this exact ending becomes a query parameter; any other query is cut from the path and
  // otherwise left out of the parsed request.
  if (target.ends_with("?fragment=1")) request.query.push_back({"fragment", "1"});
  return request;
}

class ConsoleApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = serverRegistry::open(dir_.file("servers.json"));
    ASSERT_TRUE(registry) << registry.error().message();
    registry_ = std::move(*registry);
    // The console gets references to the fixture's members, not copies, so what a test records
    // later shows up in its next get(). The clock always returns kNow, which is midnight UTC at
    // the start of 2026: a beat 3 s earlier is expected as 2025-12-31 23:59:57.
    console_ = std::make_unique<consoleApi>(consoleParts{*registry_, hub_, desired_, history_, [] { return kNow; }});
  }

  std::string enroll(std::string hostname, std::string deviceIdentity = "odi-1") {
    return registry_->enroll({std::move(deviceIdentity), "p1", std::move(hostname)}, kNow.add(-1h))->id;
  }

  // Both stores need the beat: the server row takes the time and number of heartbeats from the
  // registry, but the agent version from the history, which also holds the samples for the plots.
  void beat(const std::string& serverId, int secondsAgo, const std::string& body) {
    base::Time at = kNow.add(std::chrono::seconds(-secondsAgo));
    registry_->recordHeartbeat(serverId, body, at);
    history_.recordHeartbeat(serverId, body, at);
  }

  // Sends an operation and plays the agent's answer to it.
  void operation(const std::string& serverId, std::string_view action, std::string_view payload,
                 std::string_view status, std::string_view result, std::string_view error = "") {
    // The hub hands out the operation id, and the answer must carry the same one, so the operation
    // is started before the reply is built. The result goes into the message unquoted and must
    // itself be valid JSON, while the error is plain text and gets quoted. Callers attach a
    // channel to the server first.
    auto id = hub_.startOperation(serverId, action, payload, false);
    ASSERT_TRUE(id) << id.error().message();
    hub_.received(serverId, fmt::format(R"({{"operation_result":{{"operation_id":"{}","status":"{}","result":{},)"
                                        R"("error":{}}},"type":"server.operation_result"}})",
                                        *id, status, result, base::json::quoteString(error)));
  }

  httpReply get(std::string_view target, std::string_view method = "GET") {
    return console_->handle(requestFor(target, method));
  }

  // The order of these members matters. desired_ is built from the path of dir_, and console_
  // refers to the members above it, so it comes last and is destroyed first.
  testsupport::TempDir dir_;
  std::unique_ptr<serverRegistry> registry_;
  controlHub hub_;
  desiredState desired_{dir_.path()};
  serverHistory history_;
  std::unique_ptr<consoleApi> console_;
};

TEST_F(ConsoleApiTest, FrontPageListsTheServers) {
  EXPECT_THAT(get("/").body, HasSubstr("No server has enrolled yet."));

  std::string web = enroll("web-1", "odi-1");
  std::string db = enroll("db-1", "odi-2");
  hub_.attach(web, std::make_shared<quietChannel>());
  // Two beats, the older one first: the row must count 2 but show the age of the later one, 3 s.
  beat(web, 10, heartbeat(5));
  beat(web, 3, heartbeat(7));

  httpReply reply = get("/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "text/html; charset=utf-8");
  const std::string& page = reply.body;
  EXPECT_THAT(page, testing::StartsWith("<!DOCTYPE html>"));
  EXPECT_EQ(count(page, "<tr class=\"server\""), 2u);
  size_t webRow = page.find("data-server-id=\"" + web + "\"");
  size_t dbRow = page.find("data-server-id=\"" + db + "\"");
  ASSERT_NE(webRow, std::string::npos);
  ASSERT_NE(dbRow, std::string::npos);
  // Cuts out the text from this server's id to the end of its table row, so that a value in the
  // other server's row cannot satisfy the checks below.
  std::string webText = page.substr(webRow, page.find("</tr>", webRow) - webRow);
  EXPECT_THAT(webText, AllOf(HasSubstr("<a href=\"/servers/" + web + "\">web-1</a>"), HasSubstr(">p1<"),
                             HasSubstr(">connected<"), HasSubstr("2025-12-31 23:59:57 UTC"), HasSubstr(">3 s ago<"),
                             HasSubstr("<td>2</td>"), HasSubstr(">0.2.13<")));
  // This server has neither a channel nor a heartbeat, which covers the texts used when nothing is
  // known yet.
  std::string dbText = page.substr(dbRow, page.find("</tr>", dbRow) - dbRow);
  EXPECT_THAT(dbText, AllOf(HasSubstr(">not connected<"), HasSubstr(">never<"), HasSubstr(">unknown<")));
}

TEST_F(ConsoleApiTest, ServerPageShowsEachPart) {
  std::string id = enroll("web-1");
  hub_.attach(id, std::make_shared<quietChannel>());
  // Counts down so that the samples arrive oldest first: 50 % five seconds ago down to 10 % one
  // second ago. The latest values expected below are therefore 10 % and 1000 B/s.
  for (int i = 5; i >= 1; --i) beat(id, i, heartbeat(10.0 * i));
  // Together with the report that follows, this gives three cases: alloc-run is desired but not
  // reported, alloc-bad is desired and reported as failed, and alloc-old is reported but not
  // desired.
  ASSERT_TRUE(desired_.write(id, desiredKind::allocations,
                             R"([{"id":"alloc-run","kind":"ondrel","desired_state":"running","placement_epoch":2,)"
                             R"("spec":{"image":"busybox:1","runtime_name":"web"}},)"
                             R"({"id":"alloc-bad","desired_state":"running","placement_epoch":1}])"));
  history_.recordAllocationSync(
      id, R"({"observations":[{"allocation_id":"alloc-bad","placement_epoch":1,"observed_state":"failed",)"
          R"("last_error":"allocation spec is missing"},)"
          R"({"allocation_id":"alloc-old","placement_epoch":1,"observed_state":"deleted"}]})");
  // Four peers for the four outcomes of a path: direct, relay, unreachable and, for att-d, no
  // observation. The agent's report names peers by public key alone, so the page has to match them
  // to the attachment ids through the key.
  ASSERT_TRUE(desired_.write(id, desiredKind::networks,
                             R"([{"network_domain_id":"nd-blue","generation":3,"interface_name":"ond0","role":"peer",)"
                             R"("desired_state":"present","relay_order":["att-r1"],"peers":[)"
                             R"({"attachment_id":"att-a","public_key":"pk-a"},)"
                             R"({"attachment_id":"att-r1","public_key":"pk-r1","path":"relay"},)"
                             R"({"attachment_id":"att-c","public_key":"pk-c"},)"
                             R"({"attachment_id":"att-d","public_key":"pk-d"}]}])"));
  history_.recordNetworkSync(
      id, R"({"observations":[{"network_domain_id":"nd-blue","applied_generation":3,"status":"ready","peer_paths":[)"
          R"({"public_key":"pk-a","mode":"direct","endpoint":"192.0.2.20:51820","handshake_age_seconds":12},)"
          R"({"public_key":"pk-r1","mode":"relay"},{"public_key":"pk-c","mode":"unreachable"}],)"
          R"("relay_failovers":[{"from_relay_attachment_id":"att-r1","to_relay_attachment_id":"att-r2",)"
          R"("reason":"primary_unhealthy","at":"2025-12-31T23:50:00Z"}]}]})");
  // The storage tables have no input of their own in this test; their rows come from the results
  // of these two operations. The 2048 bytes are expected as 2 KiB.
  operation(id, "storage.sync", R"({"pool_id":"docs"})", "succeeded",
            R"({"bytes":2048,"generated_at":"2025-12-31T23:00:00Z","object_count":2,"pool_id":"docs",)"
            R"("root_path":"/var/lib/ondrel-cluster/storage-pools/docs","transport":"manager-mtls"})");
  operation(id, "storage.mount", R"({"mount_id":"m-docs","pool_id":"docs","mount_path":"/mnt/docs"})", "succeeded",
            R"({"mount_id":"m-docs","object_count":2,"path":"/mnt/docs","transport":"local-replica"})");
  // Started last, so it must stand first in the operations table.
  operation(id, "server.reboot", "", "failed", "{}", "destructive operation was not confirmed");

  httpReply reply = get("/servers/" + id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string& page = reply.body;
  EXPECT_THAT(page, HasSubstr("<title>web-1 · ondrel-dev-manager</title>"));
  // Facts.
  EXPECT_THAT(page, AllOf(HasSubstr("192.0.2.10"), HasSubstr("8 GiB"), HasSubstr("1 h 1 min"), HasSubstr(">rack<"),
                          HasSubstr(">r7<")));
  // Five plots, each with a line through the five samples.
  EXPECT_EQ(count(page, "<svg "), 5u);
  EXPECT_EQ(count(page, "class=\"series\""), 6u) << "network draws receive and send";
  EXPECT_THAT(page, AllOf(HasSubstr("latest 10 %"), HasSubstr("receive 1000 B/s, send 300 B/s")));
  // Allocations: desired beside observed, and one no longer desired.
  EXPECT_THAT(page, AllOf(HasSubstr(">alloc-run<"), HasSubstr("busybox:1 as web"), HasSubstr(">not reported<"),
                          HasSubstr(">allocation spec is missing<"), HasSubstr(">alloc-old<"),
                          HasSubstr(">not desired<")));
  // The network's peers with the paths the agent observed.
  EXPECT_THAT(page, AllOf(HasSubstr(">nd-blue<"), HasSubstr("badge good\">direct<"), HasSubstr("badge warn\">relay<"),
                          HasSubstr("badge bad\">unreachable<"), HasSubstr("192.0.2.20:51820"), HasSubstr(">12 s<"),
                          HasSubstr("relay order att-r1")));
  // att-d has no observed path and must still get a row.
  EXPECT_EQ(count(page, "<tr class=\"peer\">"), 4u);
  // Failovers, storage, operations.
  EXPECT_THAT(page, AllOf(HasSubstr("2025-12-31 23:50:00 UTC"), HasSubstr(">att-r2<"), HasSubstr(">primary_unhealthy<")));
  EXPECT_THAT(page, AllOf(HasSubstr("<tr class=\"replica\"><td class=\"mono\">docs</td><td>2</td><td>2 KiB</td>"),
                          HasSubstr(">/mnt/docs<"), HasSubstr(">local-replica<")));
  EXPECT_EQ(count(page, "<tr class=\"operation\">"), 3u);
  EXPECT_THAT(page, AllOf(HasSubstr(">server.reboot<"), HasSubstr("badge bad\">failed<"),
                          HasSubstr(">destructive operation was not confirmed<")));
  EXPECT_LT(page.find("server.reboot"), page.find(">storage.sync<")) << "newest first";
}

// Puts markup into many of the fields an agent can fill: hostname, label, ids, states, errors,
// path mode and failover reason. The numbers in the alert calls differ, so a failed check tells
// which field leaked.
TEST_F(ConsoleApiTest, AgentTextIsShownAsText) {
  std::string id = enroll("<script>alert(1)</script>");
  hub_.attach(id, std::make_shared<quietChannel>());
  beat(id, 1, heartbeat(1, "\"><img src=x onerror=alert(2)>"));
  history_.recordAllocationSync(
      id, R"({"observations":[{"allocation_id":"a<i>1","observed_state":"fail<b>ed","last_error":"</td><script>alert(3)</script>"}]})");
  history_.recordNetworkSync(
      id, R"({"observations":[{"network_domain_id":"nd<1>","status":"ready","peer_paths":[{"public_key":"k","mode":"<u>x"}],)"
          R"("relay_failovers":[{"reason":"'quoted'","at":"2025-12-31T23:50:00Z"}]}]})");
  operation(id, "system.inspect", "", "failed", "{}", "<script>alert(4)</script>");

  for (const std::string& target : {std::string("/"), "/servers/" + id}) {
    const std::string page = get(target).body;
    SCOPED_TRACE(target);
    // Escaped text starts with &lt; and closing tags with </, so neither adds to this count.
    EXPECT_EQ(count(page, "<script"), 1u) << "only the page's own refresh script";
    EXPECT_THAT(page, AllOf(Not(HasSubstr("<img")), Not(HasSubstr("<i>")), Not(HasSubstr("<b>")),
                            Not(HasSubstr("<u>"))));
    // The hostname is the one hostile text looked for on both pages; the rest is checked on the
    // server's own page below.
    EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  }
  const std::string page = get("/servers/" + id).body;
  EXPECT_THAT(page, AllOf(HasSubstr("&quot;&gt;&lt;img src=x onerror=alert(2)&gt;"),
                          HasSubstr("&lt;/td&gt;&lt;script&gt;alert(3)"), HasSubstr("&lt;script&gt;alert(4)"),
                          HasSubstr("nd&lt;1&gt;"), HasSubstr("&#39;quoted&#39;"), HasSubstr("a&lt;i&gt;1")));
}

TEST_F(ConsoleApiTest, PagesFragmentsAndMistakes) {
  std::string id = enroll("web-1");
  httpReply fragment = get("/servers/" + id + "?fragment=1");
  EXPECT_EQ(fragment.status, 200);
  EXPECT_THAT(fragment.body, AllOf(testing::StartsWith("<h1 class=\"hostname\">web-1</h1>"), Not(HasSubstr("<html")),
                                   Not(HasSubstr("<script"))));
  EXPECT_THAT(get("/?fragment=1").body, testing::StartsWith("<h1>Servers</h1>"));

  EXPECT_EQ(get("/servers/srv-unknown").status, 404);
  // The id is put in quotation marks before the whole note is escaped, hence the &quot; around it.
  EXPECT_THAT(get("/servers/srv-unknown").body, HasSubstr("No server has the id &quot;srv-unknown&quot;."));
  EXPECT_EQ(get("/servers/" + id + "/more").status, 404);
  // The trailing slash leaves an empty second segment, which is not taken as an id.
  EXPECT_EQ(get("/servers/").status, 404);
  EXPECT_EQ(get("/", "POST").status, 405);
  EXPECT_EQ(get("/servers/" + id, "DELETE").status, 405);

  EXPECT_TRUE(consoleApi::serves(requestFor("/", "GET")));
  // serves() ignores the method, so this POST is the console's to answer, and handle() turns it
  // down with 405.
  EXPECT_TRUE(consoleApi::serves(requestFor("/servers/x", "POST")));
  EXPECT_FALSE(consoleApi::serves(requestFor("/admin/servers", "GET")));
  EXPECT_FALSE(consoleApi::serves(requestFor("/api/v1/infrastructure/heartbeat", "POST")));
}

TEST_F(ConsoleApiTest, ADesiredFileThatDoesNotDecodeIsReportedAndTheRestShown) {
  std::string id = enroll("web-1");
  // Valid JSON with a number where the id must be a string, so reading succeeds and decoding
  // fails. That error must stay within the allocations part of the page.
  ASSERT_TRUE(desired_.write(id, desiredKind::allocations, R"([{"id":7}])"));
  beat(id, 1, heartbeat(3));
  httpReply reply = get("/servers/" + id);
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, HasSubstr("decode desired allocations: json: cannot unmarshal number into field &quot;id&quot;"));
  // One sample cannot form a line, so the plot marks it with a dot.
  EXPECT_THAT(reply.body, HasSubstr("<circle class=\"dot\"")) << "the plots still show the one sample";
  EXPECT_THAT(reply.body, HasSubstr("No network is desired for this server."));
}

TEST_F(ConsoleApiTest, TheSecurityPolicyAdmitsExactlyTheRefreshScript) {
  const std::string page = get("/").body;
  size_t open = page.find("<script>");
  size_t close = page.find("</script>");
  ASSERT_NE(open, std::string::npos);
  // The 8 is the length of "<script>". A browser hashes the exact text between the tags, white
  // space included, so the slice must neither drop nor add a character.
  std::string script = page.substr(open + 8, close - open - 8);
  EXPECT_THAT(script, AllOf(HasSubstr("fragment=1"), HasSubstr("5000")));
  auto digest = base::crypto::sha256(script);
  std::string hash =
      base::crypto::base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // A hash source in the policy is the base64 form of the raw SHA-256 digest, not of its hex text.
  // Changing the script without its hash would make browsers refuse to run it.
  EXPECT_THAT(consoleSecurityPolicy(), AllOf(HasSubstr("script-src 'sha256-" + hash + "'"),
                                             HasSubstr("default-src 'none'"), HasSubstr("connect-src 'self'")));
  EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src &#39;none&#39;"));
  // A policy in a meta element does not apply to content before it, so it has to precede the
  // script.
  EXPECT_LT(page.find("Content-Security-Policy"), open);
}

}  // namespace
}  // namespace devmanager
