/*
 * Runs enrollment against a local HTTP server whose replies are scripted by the test. One test
 * feeds it credentials holding characters that cannot go into a request header and compares the
 * exact error text; the other lets the server fail and checks what the retry loop reports. Each
 * enrollment uses a freshly generated device key and empty facts.
 */
#include "agent/enrollment.h"

#include <gtest/gtest.h>

#include <string>

#include "identity/device.h"
#include "support/https_server.h"

namespace agent {
namespace {

using namespace std::string_literals;

// Only the address, pool and hostname are set. The http scheme matches a server constructed with
// empty TLS options, and port() supplies the port it is listening on.
config plainManager(const testsupport::HttpsServer& manager) {
  config cfg;
  cfg.Manager = "http://127.0.0.1:" + std::to_string(manager.port());
  cfg.PoolID = "p1";
  cfg.Hostname = "h1";
  return cfg;
}

agentState newDevice() {
  agentState state;
  state.device_private_key = *identity::NewPrivateKey();
  return state;
}

// A plain-HTTP Manager that answers every enrollment with the given body.
base::Result<agentState> enrollAgainst(const std::string& answer) {
  // The lambda refers to answer by reference, which is sound because enroll finishes before the
  // server is destroyed at the end of this function.
  testsupport::HttpsServer manager(
      {}, [&](const testsupport::HttpRequest&) { return testsupport::HttpReply{201, {}, answer}; });
  return enroll(base::Context::background(), plainManager(manager), newDevice(), serverFacts{});
}

TEST(Enroll, RefusesCredentialsThatCouldNeverBeSent) {
  const std::string badID = "Manager returned an unusable server enrollment: server id cannot be sent in a request "
                            "header: it contains CR, LF or NUL";
  const std::string badToken = "Manager returned an unusable server enrollment: connection token cannot be sent in a "
                               "request header: it contains CR, LF or NUL";
  struct Case {
    std::string answer;
    std::string error;  // empty: enrolled
  };
  const Case cases[] = {
      {R"({"server":{"id":"srv-1"},"connection_token":"secret-token"})", ""},
      {R"({"server":{"id":"srv-1\r\nX-Injected: yes"},"connection_token":"secret-token"})", badID},
      {R"({"server":{"id":"srv-1\u0000"},"connection_token":"secret-token"})", badID},
      {R"({"server":{"id":"srv-1"},"connection_token":"secret-token\n"})", badToken},
      {R"({"server":{"id":"srv-1"},"connection_token":"secret\u0000token"})", badToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto enrolled = enrollAgainst(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(enrolled) << enrolled.error().message();
      EXPECT_EQ(enrolled->server_id, "srv-1");
      continue;
    }
    ASSERT_FALSE(enrolled);
    EXPECT_EQ(enrolled.error().message(), c.error);
  }
}

// A Manager that fails reports each attempt to the hook, with when the next
// one starts, until the agent stops.
TEST(EnrollWithRetry, ReportsEachFailedAttemptAndItsNextStart) {
  int attempts = 0;
  testsupport::HttpsServer manager({}, [&](const testsupport::HttpRequest&) {
    ++attempts;
    return testsupport::HttpReply{503, {}, "busy"};
  });
  auto ctx = base::Context::withCancel(base::Context::background());
  std::vector<std::pair<std::string, base::Time>> reported;
  // Taken before the first attempt, so the first reported start must lie at least one second after
  // it however long the request takes.
  const base::Time before = base::Time::nowUTC();
  auto onFailure = [&](const base::Error& error, const base::Time& next) {
    reported.emplace_back(error.message(), next);
    // Cancelling in the second report makes the two-second wait that follows end at once. The loop
    // then returns an error after exactly two requests, and the test spends only the first
    // one-second delay waiting.
    if (reported.size() == 2) ctx->cancel();
  };
  auto enrolled = enrollWithRetry(ctx, plainManager(manager), newDevice(), serverFacts{}, onFailure);
  ASSERT_FALSE(enrolled);
  EXPECT_EQ(attempts, 2);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_NE(reported[0].first.find("503"), std::string::npos) << reported[0].first;
  // The first retry waits one second, the second two.
  EXPECT_FALSE(reported[0].second.before(before.add(std::chrono::seconds(1))));
  EXPECT_FALSE(reported[1].second.before(reported[0].second.add(std::chrono::seconds(2))));
}

}  // namespace
}  // namespace agent
