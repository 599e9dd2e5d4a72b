// WireGuard key pairs and the short-lived file through which a private key
// reaches `wg`, so that it never appears on a command line.
#pragma once

#include <string>

#include "base/error.h"

namespace networkagent {

struct keyPair {
  std::string privateKey;  // standard base64
  std::string publicKey;   // standard base64
};

// A clamped X25519 private key from the system's random source, and its
// public key.
base::Result<keyPair> NewKeyPair();

// Writes the key and a line feed to a new 0600 file in the temporary
// directory and returns its path; the caller removes it. A key that fails
// ValidateKey is refused before any file is made.
base::Result<std::string> writePrivateKey(const std::string& privateKey);

}  // namespace networkagent
