// The device key and the identity derived from it. The private key never
// leaves the host; only its public half is sent.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace identity {

// A new Ed25519 key: the 64-byte private key (seed then public key) in
// standard base64.
base::Result<std::string> NewPrivateKey();

struct PublicKeyAndIdentity {
  std::string publicKey;       // standard base64, 44 characters
  std::string deviceIdentity;  // "odi-" and 32 hex digits
};
base::Result<PublicKeyAndIdentity> PublicKey(std::string_view privateKeyText);

// "odi-" followed by the first 16 bytes of SHA-256 over the raw public key.
std::string DeviceIdentity(std::string_view publicKeyBytes);

// The Manager-issued certificate with the device key, as a TLS client
// certificate. Rebuilt from the stored text on every handshake.
base::Result<base::crypto::TlsCertificate> DeviceTLSCertificate(std::string_view certificatePem,
                                                                 std::string_view privateKeyText);

}  // namespace identity
