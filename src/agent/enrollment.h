// Enrollment: turns a host with a device key into a server the Manager knows.
#pragma once

#include <functional>

#include "agent/config.h"
#include "agent/facts.h"
#include "agent/state.h"
#include "base/context.h"
#include "base/error.h"
#include "identity/enrollment.h"

namespace agent {

// The platform the agent was built for, as the Manager names it.
const char* buildOS();
const char* buildArch();

identity::ServerEnrollmentClaims enrollmentClaims(const config& cfg, const agentState& state, const serverFacts& facts,
                                                  std::string nonce, base::Time issuedAt);
// The request body: token, public key, signature, then the claims' keys.
std::string enrollmentBody(const std::string& token, const identity::ServerSignature& signature,
                           const identity::ServerEnrollmentClaims& claims);

// The Manager's answer to an enrollment, before the agent judges it.
struct enrollResponse {
  std::string serverID;
  std::string connectionToken;
  std::string deviceCertificate;
  base::Time deviceCertificateExpiresAt;
};
base::Result<enrollResponse> decodeEnrollResponse(std::string_view body);

// One attempt.
base::Result<agentState> enroll(const base::ContextPtr& ctx, const config& cfg, const agentState& state,
                                const serverFacts& facts);
// Told of each failed attempt, with when the next one starts.
using enrollmentFailureHook = std::function<void(const base::Error& error, const base::Time& nextAttemptAt)>;

// Attempts until success; fails only when the context ends.
base::Result<agentState> enrollWithRetry(const base::ContextPtr& ctx, const config& cfg, const agentState& state,
                                         const serverFacts& facts, const enrollmentFailureHook& onFailure = {});

}  // namespace agent
