/*
 * Registers the host with the Manager over HTTP and returns the agent state with the credentials
 * it was given. An attempt builds claims from config, facts and a fresh nonce, signs them with the
 * device key, posts them, then decodes and checks the answer before copying anything into the
 * state. The caller's state is not modified, so a failed attempt leaves nothing half written. The
 * retry loop wraps single attempts with a growing delay and ends early only through the context.
 * Saving the returned state is left to the caller.
 */
#include "agent/enrollment.h"

#include <algorithm>

#include "agent/manager_client.h"
#include "base/header_value.h"
#include "base/json.h"
#include "base/logger.h"
#include "domain/endpoints.h"

namespace agent {

using namespace std::chrono_literals;

const char* buildOS() { return "linux"; }

const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Matches little-endian builds only; a big-endian powerpc64 build falls through to "unknown".
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

identity::ServerEnrollmentClaims enrollmentClaims(const config& cfg, const agentState& state, const serverFacts& facts,
                                                  std::string nonce, base::Time issuedAt) {
  identity::ServerEnrollmentClaims claims;
  claims.version = identity::kServerEnrollmentVersion;
  claims.device_identity = state.device_identity;
  claims.nonce = std::move(nonce);
  claims.issued_at = issuedAt.utc();
  claims.pool_id = cfg.PoolID;
  claims.hostname = cfg.Hostname;
  claims.os = buildOS();
  claims.arch = buildArch();
  claims.agent_version = kAgentVersion;
  claims.runtime = facts.runtime;
  claims.labels = facts.labels;
  claims.capabilities = facts.capabilities;
  claims.addresses = facts.addresses;
  claims.cpu_cores = facts.cpuCores;
  claims.memory_bytes = facts.memoryBytes;
  claims.disk_bytes = facts.diskBytes;
  return claims;
}

std::string enrollmentBody(const std::string& token, const identity::ServerSignature& signature,
                           const identity::ServerEnrollmentClaims& claims) {
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  // An empty token leaves the key out altogether instead of sending an empty string.
  if (!token.empty()) w.field("token", token);
  w.field("device_public_key", signature.publicKey);
  w.field("enrollment_signature", signature.signature);
  identity::writeClaimFields(w, claims);
  w.endObject();
  return out;
}

base::Result<enrollResponse> decodeEnrollResponse(std::string_view body) {
  auto value = base::json::parse(body);
  if (!value) return base::fail(value.error());
  auto object = base::json::asObject(*value, "enrollment response");
  if (!object) return base::fail(object.error());
  enrollResponse response;
  const boost::json::object& o = **object;
  auto server = base::json::readObject(o, "server");
  if (!server) return base::fail(server.error());
  // A null pointer here means there is no server object to read. The id then stays empty and
  // decoding still succeeds; enroll is what turns the empty id into an error.
  if (*server != nullptr) {
    if (auto status = base::json::readString(**server, "id", response.serverID); !status) {
      return base::fail(status.error());
    }
  }
  // The three reads all run while the list is being built, before the first check. If several
  // fields are bad, the error returned is the first in this order.
  for (auto status : {base::json::readString(o, "connection_token", response.connectionToken),
                      base::json::readString(o, "device_certificate", response.deviceCertificate),
                      base::json::readTime(o, "device_certificate_expires_at", response.deviceCertificateExpiresAt)}) {
    if (!status) return base::fail(status.error());
  }
  return response;
}

base::Result<agentState> enroll(const base::ContextPtr& ctx, const config& cfg, const agentState& state,
                                const serverFacts& facts) {
  auto nonce = identity::NewNonce();
  if (!nonce) return base::fail(nonce.error());
  // The same claims object is signed here and written into the body below, so the signature and
  // the sent fields describe the same values. Changing claims between the two steps would break
  // that match. Nonce and issue time are made anew for each attempt, so a retry does not repeat an
  // earlier request.
  auto claims = enrollmentClaims(cfg, state, facts, std::move(*nonce), base::Time::nowUTC());
  auto signature = identity::SignServer(state.device_private_key, claims);
  if (!signature) return base::fail(signature.error());

  auto client = httpClient(false, cfg, state);
  if (!client) return base::fail(client.error());
  auto posted = postJSON(ctx, *client, cfg.Manager + std::string(domain::kEnrollPath),
                         enrollmentBody(cfg.Token, *signature, claims), {});
  if (!posted) return base::fail(posted.error());
  if (posted->status != domain::kEnrollSuccessStatus) return base::fail(managerStatusError(posted->status, posted->body));

  auto response = decodeEnrollResponse(posted->body);
  if (!response) return base::fail(response.error());
  // Decoding lets absent fields through as empty strings, so completeness is enforced here, before
  // the header checks.
  if (response->serverID.empty() || response->connectionToken.empty()) {
    return base::failf("Manager returned incomplete server enrollment");
  }
  // Both go into the headers of every later request. Saved as they came,
  // they would fail each request until an operator deleted the state file.
  if (auto checked = base::checkHeaderValue("server id", response->serverID); !checked) {
    return base::fail(base::Error::wrap("Manager returned an unusable server enrollment", checked.error()));
  }
  if (auto checked = base::checkHeaderValue("connection token", response->connectionToken); !checked) {
    return base::fail(base::Error::wrap("Manager returned an unusable server enrollment", checked.error()));
  }
  if (cfg.RequireMTLS && response->deviceCertificate.empty()) {
    return base::failf("Manager did not issue the required server certificate");
  }
  // Starts from a copy so that the device identity and private key carry over; only the four
  // fields issued by the Manager are replaced. Without RequireMTLS the certificate may be empty
  // here.
  agentState enrolled = state;
  enrolled.server_id = std::move(response->serverID);
  enrolled.connection_token = std::move(response->connectionToken);
  enrolled.device_certificate = std::move(response->deviceCertificate);
  enrolled.device_certificate_expires_at = response->deviceCertificateExpiresAt;
  return enrolled;
}

base::Result<agentState> enrollWithRetry(const base::ContextPtr& ctx, const config& cfg, const agentState& state,
                                         const serverFacts& facts, const enrollmentFailureHook& onFailure) {
  // The wait doubles after each failure up to this cap: 1, 2, 4, 8, 16, 32, then 60 seconds from
  // there on, since 64 is cut to 60.
  constexpr base::Duration kMaxDelay = 60s;
  base::Duration delay = 1s;
  for (;;) {
    if (auto err = ctx->err()) return base::fail(*err);
    auto enrolled = enroll(ctx, cfg, state, facts);
    if (enrolled) return enrolled;
    base::log::warn("server enrollment failed", {{"err", enrolled.error()}, {"retry_in", delay}});
    // The hook runs on this thread before the wait, so a context cancelled inside it ends the wait
    // below without another attempt.
    if (onFailure) onFailure(enrolled.error(), base::Time::nowUTC().add(delay));
    if (ctx->waitFor(delay)) return base::fail(ctx->errOrCancelled());
    delay = std::min(delay * 2, kMaxDelay);
  }
}

}  // namespace agent
