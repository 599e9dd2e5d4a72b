// POST /api/v1/infrastructure/enroll: checks the signed claims of a device
// and answers with its server id, a fresh connection token and, under
// mutual TLS, a device certificate from our CA.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "dev-manager/http_types.h"
#include "dev-manager/nonce_cache.h"
#include "dev-manager/pki.h"
#include "dev-manager/registry.h"

namespace devmanager {

struct enrollmentPolicy {
  std::vector<std::string> pools;  // accepted pool ids; empty accepts any
  // When set, devices we do not know yet must present it; known devices
  // re-enroll on their key alone.
  std::string token;
  bool issueCertificates = false;
  base::Duration certificateLifetime = std::chrono::hours(24);
  // How far issued_at may lie from our clock, either way.
  base::Duration clockSkew = std::chrono::minutes(5);
};

class enrollmentService {
 public:
  enrollmentService(enrollmentPolicy policy, serverRegistry& registry, const devPki& pki, nonceCache& nonces)
      : policy_(std::move(policy)), registry_(registry), pki_(pki), nonces_(nonces) {}

  // 201 with the enrollment answer, or a 4xx/5xx JSON error.
  httpReply enroll(std::string_view body, const base::Time& now);

 private:
  bool poolAccepted(std::string_view pool) const;

  enrollmentPolicy policy_;
  serverRegistry& registry_;
  const devPki& pki_;
  nonceCache& nonces_;
};

}  // namespace devmanager
