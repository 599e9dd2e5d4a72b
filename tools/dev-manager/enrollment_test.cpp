/*
 * Exercises enrollmentService end to end with real keys, a registry in a temporary directory and a
 * fixed clock. Tests build signed claims with claimsFor, serialize them with bodyFor and read the
 * reply through decodeAnswer. The fixture shares the registry, PKI and nonce cache between
 * services, so a test can change the policy without losing known devices. Refusals are made by
 * editing claims after signing, by signing bad claims or by spoiling the finished body.
 */
#include "dev-manager/enrollment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/crypto.h"
#include "base/json.h"
#include "identity/device.h"
#include "identity/enrollment.h"
#include "dev-manager/test_clock.h"
#include "support/testsupport.h"

namespace devmanager {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testclock::kNow;

// A key pair as the agent holds it: the private key signs, and the identity derived from its
// public key goes into the claims.
struct device {
  std::string privateKey;
  std::string identity;

  static device make() {
    auto key = identity::NewPrivateKey();
    auto pub = identity::PublicKey(*key);
    return device{*key, pub->deviceIdentity};
  }
};

// Valid claims for pool p1, issued at the fixed test time unless told otherwise. Every call draws
// a new nonce, so two bodies built from separate calls are never replays of each other.
identity::ServerEnrollmentClaims claimsFor(const device& d, base::Time issuedAt = kNow) {
  identity::ServerEnrollmentClaims claims;
  claims.version = identity::kServerEnrollmentVersion;
  claims.device_identity = d.identity;
  claims.nonce = *identity::NewNonce();
  claims.issued_at = issuedAt;
  claims.pool_id = "p1";
  claims.hostname = "h1";
  claims.os = "linux";
  claims.arch = "amd64";
  claims.agent_version = "0.2.13";
  claims.runtime = "none";
  claims.labels = {{"ondrel.cluster/failure-domain.hostname", "h1"}};
  claims.capabilities = {{"ondrel.cluster/capability.root-shell", "v1"}};
  claims.cpu_cores = 4;
  claims.memory_bytes = 8LL << 30;
  claims.disk_bytes = 100LL << 30;
  return claims;
}

// The body as the agent sends it; `tamper` edits the claims after signing.
std::string bodyFor(const device& d, const identity::ServerEnrollmentClaims& claims, std::string token = "",
                    const std::function<void(identity::ServerEnrollmentClaims&)>& tamper = {}) {
  // The signature covers the untouched claims while the edited copy is what gets sent, so a
  // tampered field no longer matches it. The token is not among the signed claims.
  auto signature = identity::SignServer(d.privateKey, claims);
  identity::ServerEnrollmentClaims sent = claims;
  if (tamper) tamper(sent);
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  // An empty token leaves the key out altogether, which is how a device without one enrolls.
  if (!token.empty()) w.field("token", token);
  w.field("device_public_key", signature->publicKey);
  w.field("enrollment_signature", signature->signature);
  identity::writeClaimFields(w, sent);
  w.endObject();
  return out;
}

// The reply fields the tests look at; one that is absent from the reply stays empty.
struct answer {
  std::string serverId;
  std::string token;
  std::string certificate;
  std::string expiresAt;
};

// The server object must be there. The other reads drop their status on purpose, since the
// certificate fields are missing without mutual TLS and tests check for that by emptiness.
answer decodeAnswer(const httpReply& reply) {
  auto value = base::json::parse(reply.body);
  EXPECT_TRUE(value && value->is_object()) << reply.body;
  answer a;
  const auto& object = value->get_object();
  auto server = base::json::readObject(object, "server");
  EXPECT_TRUE(server && *server != nullptr) << reply.body;
  (void)base::json::readString(**server, "id", a.serverId);
  (void)base::json::readString(object, "connection_token", a.token);
  (void)base::json::readString(object, "device_certificate", a.certificate);
  (void)base::json::readString(object, "device_certificate_expires_at", a.expiresAt);
  return a;
}

class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = *devPki::loadOrCreate(dir_.path());
    registry_ = std::move(*serverRegistry::open(dir_.file("servers.json")));
    useService({});
  }

  // Swaps the policy only. The new service refers to the same registry, PKI and nonce cache, so
  // devices and used nonces carry over.
  void useService(enrollmentPolicy policy) {
    service_ = std::make_unique<enrollmentService>(std::move(policy), *registry_, pki_, nonces_);
  }

  httpReply enroll(const std::string& body, base::Time now = kNow) { return service_->enroll(body, now); }

  // Members are destroyed in reverse order: the service goes before the objects it refers to, and
  // the directory goes last, after the registry opened in it.
  testsupport::TempDir dir_;
  devPki pki_;
  std::unique_ptr<serverRegistry> registry_;
  nonceCache nonces_{10min, 1000};
  std::unique_ptr<enrollmentService> service_;
};

TEST_F(EnrollmentTest, NewDeviceGetsServerAndTokenAndReenrollmentKeepsTheServer) {
  device d = device::make();
  auto first = enroll(bodyFor(d, claimsFor(d)));
  ASSERT_EQ(first.status, 201) << first.body;
  answer a = decodeAnswer(first);
  EXPECT_THAT(a.serverId, ::testing::StartsWith("srv-"));
  EXPECT_FALSE(a.token.empty());
  EXPECT_TRUE(a.certificate.empty()) << "no certificate without mutual TLS";
  EXPECT_TRUE(registry_->authenticate(a.serverId, a.token));

  // Fresh claims bring a fresh nonce; sending the first body again would be refused as a replay.
  // The same key leads to the same server id, but with a new token that voids the first.
  auto second = enroll(bodyFor(d, claimsFor(d)));
  ASSERT_EQ(second.status, 201) << second.body;
  answer b = decodeAnswer(second);
  EXPECT_EQ(b.serverId, a.serverId);
  EXPECT_NE(b.token, a.token);
  EXPECT_FALSE(registry_->authenticate(a.serverId, a.token)) << "the old token is void";
  EXPECT_TRUE(registry_->authenticate(b.serverId, b.token));
  EXPECT_EQ(registry_->find(a.serverId)->identity.enrollments, 2);
}

// The server checks the signature over bytes rebuilt from the decoded claims, so both sides must
// write them identically. These values are ones where JSON writers tend to differ: HTML
// characters, U+2028, quotes, tabs and a fractional second.
TEST_F(EnrollmentTest, ClaimsWithEscapedAndNonASCIITextVerify) {
  device d = device::make();
  auto claims = claimsFor(d);
  claims.hostname = "h<1>&\u00e9\u2028";
  claims.labels["a\"b"] = "tab\there";
  claims.addresses = {"10.0.0.1", "fd00::1"};
  claims.issued_at = base::Time{kNow.unixSeconds, 123456789, 0};
  auto reply = enroll(bodyFor(d, claims));
  EXPECT_EQ(reply.status, 201) << reply.body;
}

// Each row builds a body, and the expected status tells which kind of check refused it: 400 for
// malformed or inconsistent claims, 401 for a bad signature or a stale time.
TEST_F(EnrollmentTest, RefusesBadRequests) {
  device d = device::make();
  device other = device::make();
  struct testCase {
    std::string name;
    std::function<std::string()> body;
    int status;
    std::string message;
  };
  std::vector<testCase> cases = {
      {"not JSON", [] { return std::string("{\"token\":"); }, 400, "decode enrollment request"},
      {"JSON list", [] { return std::string("[]"); }, 400, "not a JSON object"},
      {"number of wrong type", [] { return std::string(R"({"cpu_cores":"four"})"); }, 400, "cpu_cores"},
      {"wrong version",
       [&] {
         // The edit also breaks the signature, yet 400 is expected rather than 401, so the version
         // has to be judged before the signature.
         auto c = claimsFor(d);
         return bodyFor(d, c, "", [](auto& sent) { sent.version = "v0"; });
       },
       400, "unsupported enrollment version"},
      {"key not base64",
       [&] {
         std::string body = bodyFor(d, claimsFor(d));
         // The searched text, quotes and colon included, is 21 characters long, so the sum points
         // at the first character of the key. An asterisk is outside the base64 alphabet.
         auto at = body.find("\"device_public_key\":\"") + 21;
         body[at] = '*';
         return body;
       },
       400, "device_public_key"},
      {"identity of another key",
       [&] { return bodyFor(d, claimsFor(d), "", [&](auto& sent) { sent.device_identity = other.identity; }); }, 400,
       "device_identity"},
      {"claims changed after signing",
       [&] { return bodyFor(d, claimsFor(d), "", [](auto& sent) { sent.hostname = "h2"; }); }, 401,
       "signature does not verify"},
      {"labels dropped after signing",
       [&] { return bodyFor(d, claimsFor(d), "", [](auto& sent) { sent.labels.clear(); }); }, 401,
       "signature does not verify"},
      {"issued six minutes ago", [&] { return bodyFor(d, claimsFor(d, kNow.add(-6min))); }, 401, "issued_at"},
      {"issued six minutes ahead", [&] { return bodyFor(d, claimsFor(d, kNow.add(6min))); }, 401, "issued_at"},
      {"empty nonce",
       [&] {
         // Cleared before signing, so the signature covers the empty nonce and the refusal is
         // about the nonce itself.
         auto c = claimsFor(d);
         c.nonce.clear();
         return bodyFor(d, c);
       },
       400, "nonce"},
      {"no pool",
       [&] {
         // Also cleared before signing, to keep a signature mismatch from hiding the pool check.
         auto c = claimsFor(d);
         c.pool_id.clear();
         return bodyFor(d, c);
       },
       400, "pool_id is required"},
  };
  // Bodies are built inside the loop, one per row. Every refusal must also be a JSON error object,
  // whatever its status.
  for (const auto& c : cases) {
    auto reply = enroll(c.body());
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_THAT(reply.body, HasSubstr(c.message)) << c.name;
    EXPECT_THAT(reply.body, ::testing::StartsWith("{\"error\":")) << c.name;
  }
  // A refused request must not leave a server behind in the registry.
  EXPECT_TRUE(registry_->list().empty());
}

// The limit is inclusive on both sides: exactly five minutes passes, while the six minutes in
// RefusesBadRequests do not.
TEST_F(EnrollmentTest, IssuedAtWithinFiveMinutesIsAccepted) {
  device d = device::make();
  EXPECT_EQ(enroll(bodyFor(d, claimsFor(d, kNow.add(-5min)))).status, 201);
  EXPECT_EQ(enroll(bodyFor(d, claimsFor(d, kNow.add(5min)))).status, 201);
}

// The second copy arrives one second later, well within the allowed clock skew, so its time and
// signature still hold and only the nonce can refuse it.
TEST_F(EnrollmentTest, ReplayedRequestIsRefused) {
  device d = device::make();
  std::string body = bodyFor(d, claimsFor(d));
  ASSERT_EQ(enroll(body).status, 201);
  auto replay = enroll(body, kNow.add(1s));
  EXPECT_EQ(replay.status, 409);
  EXPECT_THAT(replay.body, HasSubstr("nonce was already used"));
}

TEST_F(EnrollmentTest, PoolMustBeAccepted) {
  useService({.pools = {"p1", "p2"}});
  device d = device::make();
  auto claims = claimsFor(d);
  claims.pool_id = "p3";
  auto refused = enroll(bodyFor(d, claims));
  EXPECT_EQ(refused.status, 403);
  // The pool id is quoted inside a JSON string, so its quotes appear in the raw body with
  // backslashes.
  EXPECT_THAT(refused.body, HasSubstr("\\\"p3\\\" is not accepted"));
  claims = claimsFor(d);
  claims.pool_id = "p2";
  EXPECT_EQ(enroll(bodyFor(d, claims)).status, 201);
}

TEST_F(EnrollmentTest, TokenIsRequiredOnlyFromUnknownDevices) {
  useService({.token = "s3cret"});
  device d = device::make();
  auto missing = enroll(bodyFor(d, claimsFor(d)));
  EXPECT_EQ(missing.status, 401);
  EXPECT_THAT(missing.body, HasSubstr("enrollment token"));
  // The refusal must not give away the token it expected.
  EXPECT_THAT(missing.body, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_EQ(enroll(bodyFor(d, claimsFor(d), "wrong")).status, 401);
  // Must succeed for the last step to mean anything, because that step relies on the device being
  // registered.
  ASSERT_EQ(enroll(bodyFor(d, claimsFor(d), "s3cret")).status, 201);
  // Known now: its key alone re-enrolls it.
  EXPECT_EQ(enroll(bodyFor(d, claimsFor(d))).status, 201);
}

TEST_F(EnrollmentTest, MutualTLSIssuesACertificateForTheDeviceKey) {
  useService({.issueCertificates = true, .certificateLifetime = 5h});
  device d = device::make();
  auto reply = enroll(bodyFor(d, claimsFor(d)));
  ASSERT_EQ(reply.status, 201) << reply.body;
  answer a = decodeAnswer(reply);
  ASSERT_FALSE(a.certificate.empty());
  // Only a certificate for the device's own public key pairs with its private key.
  EXPECT_TRUE(identity::DeviceTLSCertificate(a.certificate, d.privateKey));
  // A certificate for one key must not pair with another, which shows that the check above can
  // fail.
  EXPECT_FALSE(identity::DeviceTLSCertificate(a.certificate, device::make().privateKey));
  auto expiresAt = base::parseRFC3339(a.expiresAt);
  ASSERT_TRUE(expiresAt) << a.expiresAt;
  // Measured against the real clock, not kNow, as the certificate's lifetime starts at the actual
  // time of issue. The time spent since then only shortens it: two seconds after issue, 4h59m58s
  // are left, inside the one-minute margin.
  auto lifetime = expiresAt->sub(base::Time::nowUTC());
  EXPECT_GT(lifetime, 5h - 1min);
  EXPECT_LE(lifetime, 5h);
}

}  // namespace
}  // namespace devmanager
