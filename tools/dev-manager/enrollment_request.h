// The enrollment request body: token, public key, signature and the claims'
// own keys, from which the exact signed bytes are rebuilt.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "identity/enrollment.h"

namespace devmanager {

struct enrollmentRequest {
  std::string token;
  std::string devicePublicKey;      // standard base64, as sent
  std::string enrollmentSignature;  // standard base64, as sent
  identity::ServerEnrollmentClaims claims;
};

// Fails on anything but a JSON object whose keys have the expected types.
base::Result<enrollmentRequest> decodeEnrollmentRequest(std::string_view body);

}  // namespace devmanager
