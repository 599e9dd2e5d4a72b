// Certificate authorities and certificates made on the spot: for tests and
// for the development Manager, never for production trust.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace base::certs {

struct KeyAndCert {
  std::string certPem;
  std::string keyPem;  // PKCS #8, PEM type "PRIVATE KEY"
};

struct CertOptions {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;  // textual IPv4 or IPv6 addresses
  base::Duration lifetime = std::chrono::hours(24);
  bool serverAuth = false;
  bool clientAuth = false;
};

// A self-signed CA with a fresh ECDSA P-256 key.
Result<KeyAndCert> createCA(std::string_view commonName, base::Duration lifetime);

// A fresh ECDSA P-256 key and a certificate for it, signed by the CA.
Result<KeyAndCert> issue(const KeyAndCert& ca, const CertOptions& options);

// A certificate (PEM) for a device's raw 32-byte Ed25519 public key, signed
// by the CA; the device keeps its private key to itself.
Result<std::string> issueForEd25519PublicKey(const KeyAndCert& ca, std::string_view publicKey32,
                                             const CertOptions& options);

// The expiry of the first certificate in the PEM text.
Result<base::Time> certificateNotAfter(std::string_view certPem);

}  // namespace base::certs
