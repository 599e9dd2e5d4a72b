// The signed enrollment claims. The signed message is the compact JSON of
// the claims, so the Manager can rebuild it from the request's keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace base::json {
class Writer;
}

namespace identity {

inline constexpr const char* kServerEnrollmentVersion = "ondrel-cluster-server-enrollment-v1";

struct ServerEnrollmentClaims {
  std::string version;
  std::string device_identity;
  std::string nonce;
  base::Time issued_at;
  std::string pool_id;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agent_version;
  std::string runtime;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> capabilities;
  std::vector<std::string> addresses;
  int64_t cpu_cores = 0;
  int64_t memory_bytes = 0;
  int64_t disk_bytes = 0;
};

// 32 random bytes in URL-safe base64 without padding.
base::Result<std::string> NewNonce();

// Writes the claims' keys, in order, into an object the caller has opened.
void writeClaimFields(base::json::Writer& writer, const ServerEnrollmentClaims& claims);
// The exact signed bytes.
std::string encodeClaims(const ServerEnrollmentClaims& claims);

struct ServerSignature {
  std::string publicKey;  // standard base64
  std::string signature;  // standard base64
};
// Signs a copy of the claims whose version and device identity are set from
// the key.
base::Result<ServerSignature> SignServer(std::string_view privateKeyText, ServerEnrollmentClaims claims);

}  // namespace identity
