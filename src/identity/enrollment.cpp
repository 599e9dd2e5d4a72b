/*
 * Encodes enrollment claims as compact JSON and signs exactly those bytes. SignServer takes the
 * public key out of the private one, sets the two claims that depend on it or on the format, and
 * only then encodes and signs. A verifier gets the same message only by encoding the same values
 * in the same way.
 */
#include "identity/enrollment.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "identity/device.h"

namespace identity {

base::Result<std::string> NewNonce() {
  auto bytes = base::crypto::randomBytes(32);
  if (!bytes) return base::fail(bytes.error());
  return base::crypto::base64Encode(*bytes, base::crypto::Base64::RawUrl);
}

void writeClaimFields(base::json::Writer& w, const ServerEnrollmentClaims& claims) {
  w.field("version", claims.version);
  w.field("device_identity", claims.device_identity);
  w.field("nonce", claims.nonce);
  w.key("issued_at");
  w.time(claims.issued_at);
  w.field("pool_id", claims.pool_id);
  w.field("hostname", claims.hostname);
  w.field("os", claims.os);
  w.field("arch", claims.arch);
  w.field("agent_version", claims.agent_version);
  w.field("runtime", claims.runtime);
  // Empty collections leave out their key, while zero numbers below are still written. Changing
  // this rule or the field order changes the signed bytes and breaks verification.
  if (!claims.labels.empty()) w.field("labels", claims.labels);
  if (!claims.capabilities.empty()) w.field("capabilities", claims.capabilities);
  if (!claims.addresses.empty()) w.field("addresses", claims.addresses);
  w.field("cpu_cores", claims.cpu_cores);
  w.field("memory_bytes", claims.memory_bytes);
  w.field("disk_bytes", claims.disk_bytes);
}

std::string encodeClaims(const ServerEnrollmentClaims& claims) {
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  writeClaimFields(w, claims);
  w.endObject();
  return out;
}

base::Result<ServerSignature> SignServer(std::string_view privateKeyText, ServerEnrollmentClaims claims) {
  auto raw = base::crypto::base64Decode(base::trimSpace(privateKeyText));
  if (!raw || raw->size() != 64) return base::fail(base::Error("invalid Ed25519 server private key"));
  std::string_view publicKey = std::string_view(*raw).substr(32);
  // Changes only the by-value copy, so the caller must send these same two values for the
  // signature to verify.
  claims.version = kServerEnrollmentVersion;
  claims.device_identity = DeviceIdentity(publicKey);
  auto signature = base::crypto::ed25519::sign(*raw, encodeClaims(claims));
  if (!signature) return base::fail(signature.error());
  return ServerSignature{base::crypto::base64Encode(publicKey), base::crypto::base64Encode(*signature)};
}

}  // namespace identity
