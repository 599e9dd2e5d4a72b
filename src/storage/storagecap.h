// Storage capability tokens: "ocap1.<payload>.<signature>", both parts raw
// URL-safe base64. The payload "v1|method|pool|object|extra|expiry" grants one
// HTTP method on one object until shortly after the expiry. The Manager mints
// them under a node's gateway key; the gateway verifies them.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace storagecap {

// The label the signing key is derived over. Issuer and verifier must agree.
inline constexpr std::string_view kContextLabel = "ondrel-storage-capability-v1";

struct Claims {
  std::string Method;
  std::string PoolID;
  std::string ObjectID;
  std::string Extra;
  base::Time ExpiresAt;  // UTC, whole seconds
};

// Claims of a token that grants `method` on pool/object at `now`. Every
// failure carries one fixed message and says nothing about the key.
base::Result<Claims> Verify(std::string_view key, std::string_view token, std::string_view method,
                            std::string_view pool, std::string_view object, const base::Time& now);

// Claims of a decoded payload text; no signature check.
base::Result<Claims> parseCanonical(std::string_view payload);

// HMAC-SHA-256 under a key derived from `key` over kContextLabel.
base::crypto::Sha256Digest sign(std::string_view key, std::string_view payload);

// The token the Manager would mint. The key is trimmed as Verify trims it.
// Fails when a field holds a "|", which the payload cannot carry.
base::Result<std::string> Mint(std::string_view key, std::string_view method, std::string_view pool,
                               std::string_view object, std::string_view extra, const base::Time& expiresAt);

}  // namespace storagecap
