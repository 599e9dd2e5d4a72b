// Requests the agent would never send: the dev Manager answers each with a
// 4xx status and a JSON error, and keeps serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/certs.h"
#include "base/crypto.h"
#include "e2e/fixture.h"
#include "e2e/manager_client.h"
#include "identity/device.h"
#include "identity/enrollment.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends malformed, unauthorised and oversized requests straight to the dev Manager through a plain
// client, without an agent. Each test starts its own Manager and enrolls a device, because the
// later refusals only mean something next to a request that succeeds. Replies are checked for
// status and a JSON error body. The tests cover enrollment, then credentials and body limits, then
// mutual TLS, where one refusal happens in the handshake and so has no HTTP reply.
constexpr std::string_view kEnroll = "/api/v1/infrastructure/enroll";
constexpr std::string_view kHeartbeat = "/api/v1/infrastructure/heartbeat";

class BadRequestsTest : public EndToEndTest {
 protected:
  // The Manager must already have been started, since its address is asked for on each call.
  std::string url(std::string_view path) { return manager().managerURL() + std::string(path); }
};

TEST_F(BadRequestsTest, EnrollmentRefusals) {
  ASSERT_TRUE(startManager({"--pool", "p1", "--token", "s3cret"}).ready());
  auto client = managerClient(manager().caPath());
  testDevice device = testDevice::make();
  std::string reused = *identity::NewNonce();
  // Sets up two later cases: it uses up the nonce, and it makes the device known so that it can
  // enroll again without a token.
  ASSERT_EQ(post(client, url(kEnroll), enrollmentBody(device, {.token = "s3cret", .nonce = reused})).status, 201);

  struct testCase {
    std::string name;
    std::string body;
    int status;
    std::string message;
  };
  // Never enrolled, so the token rule applies to it; the cases that use device get past that rule
  // and fail on the one thing they change.
  testDevice stranger = testDevice::make();
  std::vector<testCase> cases = {
      {"not JSON", "{\"pool_id\":", 400, "decode enrollment request"},
      {"empty", "", 400, "decode enrollment request"},
      {"bad signature", enrollmentBody(device, {.tamperAfterSigning = true}), 401, "signature"},
      {"reused nonce", enrollmentBody(device, {.nonce = reused}), 409, "nonce"},
      {"pool not accepted", enrollmentBody(device, {.pool = "p2"}), 403, "not accepted"},
      {"unknown device without token", enrollmentBody(stranger), 401, "enrollment token"},
      {"unknown device with wrong token", enrollmentBody(stranger, {.token = "guess"}), 401, "enrollment token"},
  };
  for (const auto& c : cases) {
    auto reply = post(client, url(kEnroll), c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_THAT(reply.body, StartsWith("{\"error\":")) << c.name;
    // The message is checked along with the status because several cases share one: 401 stands for
    // a bad signature and for both token failures.
    EXPECT_THAT(reply.body, HasSubstr(c.message)) << c.name;
    EXPECT_EQ(transport::headerValue(reply.headers, "Content-Type"), "application/json") << c.name;
  }
  // The known device needs no token to enroll again.
  EXPECT_EQ(post(client, url(kEnroll), enrollmentBody(device)).status, 201);
  // The right token was sent and a wrong one refused by now, and neither path may have printed the
  // secret.
  EXPECT_THAT(manager().process().output(), ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(BadRequestsTest, WrongCredentialsAndOversizedBodies) {
  ASSERT_TRUE(startManager().ready());
  auto client = managerClient(manager().caPath());
  auto server = decodeEnrollment(post(client, url(kEnroll), enrollmentBody(testDevice::make())).body);
  ASSERT_FALSE(server.token.empty());
  // Shows that these credentials work, so the 401 replies below come from the part that was
  // altered.
  ASSERT_EQ(post(client, url(kHeartbeat), "{}", credentials(server)).status, 200);

  enrolled wrongToken = server;
  wrongToken.token += "x";
  enrolled wrongServer = server;
  wrongServer.serverId = "srv-0000000000000000";
  // The altered copies each differ in one field; the default-constructed entry stands for a caller
  // without credentials.
  for (const auto& who : {wrongToken, wrongServer, enrolled{}}) {
    auto reply = post(client, url(kHeartbeat), "{}", credentials(who));
    EXPECT_EQ(reply.status, 401) << reply.body;
    EXPECT_THAT(reply.body, StartsWith("{\"error\":"));
  }
  // Valid JSON under valid credentials, but an array: the refusal is about the shape of the body.
  auto notAnObject = post(client, url(kHeartbeat), "[1,2]", credentials(server));
  EXPECT_EQ(notAnObject.status, 400) << notAnObject.body;

  // 5 << 20 is 5,242,880 bytes, above the limit of 4 MiB, or 4,194,304.
  auto oversized = post(client, url(kHeartbeat), std::string(5 << 20, ' '), credentials(server));
  EXPECT_EQ(oversized.status, 413);
  EXPECT_THAT(oversized.body, HasSubstr("exceeds 4 MiB"));

  transport::Headers upgrade = {{"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // A complete WebSocket handshake apart from credentials, so it must get 401 as an ordinary HTTP
  // reply instead of being upgraded.
  auto refused = tryGet(client, url("/api/v1/infrastructure/connect"), upgrade);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 401);
  EXPECT_THAT(refused->body, StartsWith("{\"error\":"));

  // Still serving after all that.
  EXPECT_EQ(post(client, url(kHeartbeat), "{}", credentials(server)).status, 200);
}

TEST_F(BadRequestsTest, MutualTLSWantsTheIssuedCertificate) {
  ASSERT_TRUE(startManager({"--require-mtls"}).ready());
  testDevice device = testDevice::make();
  // Enrollment comes before the device has a certificate.
  auto enrollment = post(managerClient(manager().caPath()), url(kEnroll), enrollmentBody(device));
  ASSERT_EQ(enrollment.status, 201) << enrollment.body;
  auto server = decodeEnrollment(enrollment.body);
  ASSERT_THAT(server.certificate, HasSubstr("BEGIN CERTIFICATE"));

  // The token is valid and the handshake completes without a certificate, so the refusal arrives
  // as an HTTP status.
  auto withoutCertificate = post(managerClient(manager().caPath()), url(kHeartbeat), "{}", credentials(server));
  EXPECT_EQ(withoutCertificate.status, 401);
  EXPECT_THAT(withoutCertificate.body, HasSubstr("client certificate"));

  // The callback captures by reference, so server and device must outlive the client.
  auto issued = managerClient(manager().caPath(), [&] {
    return identity::DeviceTLSCertificate(server.certificate, device.privateKey);
  });
  EXPECT_EQ(post(issued, url(kHeartbeat), "{}", credentials(server)).status, 200);

  // A certificate from another CA does not get through the handshake.
  auto otherCA = *base::certs::createCA("other", std::chrono::hours(1));
  auto raw = *base::crypto::base64Decode(device.privateKey);
  // The decoded private key carries the public key from byte 32 on. Issuing for that same key
  // makes the certificate fit the device, which leaves the issuing CA as the difference from the
  // accepted one.
  auto foreignPem = *base::certs::issueForEd25519PublicKey(otherCA, raw.substr(32), {.commonName = "x", .clientAuth = true});
  auto foreign = managerClient(manager().caPath(), [&] {
    return identity::DeviceTLSCertificate(foreignPem, device.privateKey);
  });
  // The call must fail as a connection error; any HTTP status, even 401, would mean that the
  // handshake had gone through.
  auto handshake = tryGet(foreign, url(kHeartbeat), credentials(server));
  EXPECT_FALSE(handshake) << "status " << handshake->status;
}

}  // namespace
}  // namespace e2e
