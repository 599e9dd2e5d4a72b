/*
 * Decides whether a server may join and answers with its id, its connection token and, if the
 * policy says so, a device certificate. A request passes through a fixed series of checks: form,
 * key and identity, signature, clock, nonce, pool, host name and token. The first failed check
 * sets the HTTP status. Only a request that passes them all changes the registry, and the
 * certificate is issued last because it carries the id assigned there.
 */
#include "dev-manager/enrollment.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "dev-manager/enrollment_request.h"
#include "identity/device.h"

namespace devmanager {
namespace {

constexpr size_t kNonceLimit = 256;

// Accepts clocks that run ahead as well as behind, with both limits included: for a skew of 5
// minutes, offsets of -5:00 and +5:00 pass and 5:01 does not.
bool withinSkew(const base::Time& issuedAt, const base::Time& now, base::Duration skew) {
  base::Duration offset = now.sub(issuedAt);
  return offset <= skew && offset >= -skew;
}

std::string enrollmentAnswer(const enrolledServer& server, const issuedCertificate* certificate) {
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.key("server");
  w.beginObject();
  w.field("id", server.id);
  w.endObject();
  w.field("connection_token", server.token);
  // Without a certificate both keys are left out instead of being written empty.
  if (certificate != nullptr) {
    w.field("device_certificate", certificate->pem);
    w.field("device_certificate_expires_at", certificate->expiresAt);
  }
  w.endObject();
  return out;
}

}  // namespace

bool enrollmentService::poolAccepted(std::string_view pool) const {
  // An empty pool list accepts every pool; otherwise the name must match exactly.
  return policy_.pools.empty() || std::find(policy_.pools.begin(), policy_.pools.end(), pool) != policy_.pools.end();
}

httpReply enrollmentService::enroll(std::string_view body, const base::Time& now) {
  auto request = decodeEnrollmentRequest(body);
  if (!request) return errorReply(400, request.error().message());
  const auto& claims = request->claims;

  if (claims.version != identity::kServerEnrollmentVersion) {
    return errorReply(400, "unsupported enrollment version " + base::quote(claims.version));
  }
  auto publicKey = base::crypto::base64Decode(request->devicePublicKey);
  if (!publicKey || publicKey->size() != base::crypto::ed25519::kPublicKeySize) {
    return errorReply(400, "device_public_key must be a 32-byte Ed25519 key in standard base64");
  }
  // The identity is computed from the key, so a request cannot claim one device's identity with
  // another device's key.
  if (claims.device_identity != identity::DeviceIdentity(*publicKey)) {
    return errorReply(400, "device_identity does not belong to device_public_key");
  }
  auto signature = base::crypto::base64Decode(request->enrollmentSignature);
  // The signature covers the claims as encoded again here, not the bytes received, so both sides
  // must encode them identically. It proves that the sender holds the private key; whether the
  // device may join is decided by the pool and token checks below.
  if (!signature || !base::crypto::ed25519::verify(*publicKey, identity::encodeClaims(claims), *signature)) {
    return errorReply(401, "enrollment signature does not verify");
  }
  if (!withinSkew(claims.issued_at, now, policy_.clockSkew)) {
    return errorReply(401, "enrollment issued_at is too far from the Manager's clock");
  }
  // The length is limited before the nonce is stored.
  if (claims.nonce.empty() || claims.nonce.size() > kNonceLimit) {
    return errorReply(400, "enrollment nonce is missing or too long");
  }
  // Comes after the signature and clock checks, so requests that fail those take no room in the
  // cache. A refusal further down still leaves the nonce used, and a retry needs a fresh one.
  if (!nonces_.remember(claims.nonce, now)) return errorReply(409, "enrollment nonce was already used");
  if (claims.pool_id.empty()) return errorReply(400, "pool_id is required");
  if (!poolAccepted(claims.pool_id)) return errorReply(403, "pool " + base::quote(claims.pool_id) + " is not accepted");
  if (claims.hostname.empty()) return errorReply(400, "hostname is required");
  // A token is asked for only if one is configured and the device is new; a device the registry
  // knows re-enrolls without it. The constant-time comparison keeps its duration from telling how
  // much of a guess matched.
  if (!policy_.token.empty() && !registry_.knows(claims.device_identity) &&
      !base::crypto::constantTimeEqual(request->token, policy_.token)) {
    return errorReply(401, "enrollment token is missing or wrong");
  }

  auto server = registry_.enroll({claims.device_identity, claims.pool_id, claims.hostname}, now);
  if (!server) return errorReply(500, server.error().message());
  std::optional<issuedCertificate> certificate;
  if (policy_.issueCertificates) {
    auto issued = pki_.issueDeviceCertificate(*publicKey, server->id, policy_.certificateLifetime);
    if (!issued) return errorReply(500, issued.error().message());
    certificate = std::move(*issued);
  }
  base::log::info(server->reenrolled ? "server re-enrolled" : "server enrolled",
                  {{"server_id", server->id},
                   {"device_identity", claims.device_identity},
                   {"pool_id", claims.pool_id},
                   {"hostname", claims.hostname}});
  // New and re-enrolled servers both get 201. The pointer refers to the local optional and is
  // needed only during this call.
  return jsonReply(201, enrollmentAnswer(*server, certificate ? &*certificate : nullptr));
}

}  // namespace devmanager
