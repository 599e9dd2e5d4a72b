/*
 * Runs heartbeat against a local server over real HTTP and checks both sides: the outcome the
 * caller gets and the requests the server recorded. One test follows good credentials into the
 * request headers; the other feeds in credentials with line breaks or NUL and expects no request
 * at all.
 */
#include "agent/heartbeat.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/https_server.h"

namespace agent {
namespace {

using namespace std::string_literals;

// A plain-HTTP Manager that answers every heartbeat with 200 and keeps the
// requests it saw.
class recordingManager {
 public:
  recordingManager()
      : server_({}, [this](const testsupport::HttpRequest& request) {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          return testsupport::HttpReply{200, {}, "{}"};
        }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Returns a copy made under the lock, so a test can inspect it while the handler stays free to
  // append.
  std::vector<testsupport::HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<testsupport::HttpRequest> requests_;
  // Declared last on purpose: the handler uses mutex_ and requests_, so both must exist before the
  // server starts and outlive it on destruction.
  testsupport::HttpsServer server_;
};

heartbeatOutcome beat(const recordingManager& manager, const agentState& state) {
  config cfg;
  cfg.Manager = manager.url();
  return heartbeat(base::Context::background(), cfg, state, serverFacts{}, ServerTelemetry{});
}

TEST(Heartbeat, CarriesTheBearerAndServerIDHeaders) {
  recordingManager manager;
  agentState state;
  state.server_id = "srv-1";
  state.connection_token = "token-1";
  auto outcome = beat(manager, state);
  ASSERT_TRUE(outcome.ok()) << outcome.err->message();
  EXPECT_EQ(outcome.status, 200);
  auto requests = manager.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].header("X-Server-ID"), "srv-1");
}

TEST(Heartbeat, RefusesCredentialsThatWouldBreakTheHeaderLines) {
  recordingManager manager;
  struct credentialCase {
    std::string serverID;
    std::string token;
    std::string error;
  };
  const std::string badID = "server id cannot be sent in a request header: it contains CR, LF or NUL";
  const std::string badToken = "connection token cannot be sent in a request header: it contains CR, LF or NUL";
  const credentialCase cases[] = {
      {"srv-1\r\nX-Injected: yes", "token-1", badID},
      {"srv-1\n", "token-1", badID},
      {"srv-1", "token-1\rX-Injected: yes", badToken},
      {"srv-1", "token\0-1"s, badToken},
  };
  for (const credentialCase& c : cases) {
    agentState state;
    state.server_id = c.serverID;
    state.connection_token = c.token;
    auto outcome = beat(manager, state);
    ASSERT_FALSE(outcome.ok()) << c.error;
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err->message(), c.error);
    // The message may name which credential was refused, but must not repeat the token's value.
    EXPECT_EQ(outcome.err->message().find("token-1"), std::string::npos);
  }
  // Checked once after the loop: a request sent by any of the cases would still be in the recorded
  // list.
  EXPECT_TRUE(manager.requests().empty());
}

}  // namespace
}  // namespace agent
