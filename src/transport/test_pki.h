// Certificates for the transport tests, made fresh in each test: a CA, a
// server certificate for 127.0.0.1 and "manager.test", and an Ed25519 device
// certificate the way enrollment hands them out.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/certs.h"
#include "base/crypto.h"
#include "support/testsupport.h"
#include "transport/tls_policy.h"

namespace transport::testing {

inline base::certs::KeyAndCert mustCA(std::string_view name) {
  auto ca = base::certs::createCA(name, std::chrono::hours(1));
  EXPECT_TRUE(ca.has_value()) << (ca ? "" : ca.error().message());
  return ca.value_or(base::certs::KeyAndCert{});
}

inline base::certs::KeyAndCert mustIssue(const base::certs::KeyAndCert& ca, base::certs::CertOptions options) {
  auto cert = base::certs::issue(ca, options);
  EXPECT_TRUE(cert.has_value()) << (cert ? "" : cert.error().message());
  return cert.value_or(base::certs::KeyAndCert{});
}

inline base::certs::CertOptions serverCertOptions(std::vector<std::string> dnsNames,
                                                  std::vector<std::string> ipAddresses) {
  base::certs::CertOptions options;
  options.commonName = "test server";
  options.dnsNames = std::move(dnsNames);
  options.ipAddresses = std::move(ipAddresses);
  options.lifetime = std::chrono::hours(1);
  options.serverAuth = true;
  return options;
}

// An Ed25519 device key with a client certificate issued for it.
struct DeviceCertificate {
  std::string privateKey;  // 64 bytes: seed and public key
  std::string publicKey;   // 32 bytes
  std::string certPem;
  std::string keyPem;
};

inline DeviceCertificate mustDeviceCertificate(const base::certs::KeyAndCert& ca) {
  DeviceCertificate device;
  auto key = base::crypto::ed25519::generate();
  EXPECT_TRUE(key.has_value());
  device.privateKey = key.value_or(std::string());
  device.publicKey = base::crypto::ed25519::publicKeyFromPrivate(device.privateKey).value_or(std::string());
  base::certs::CertOptions options;
  options.commonName = "odi-device";
  options.lifetime = std::chrono::hours(1);
  options.clientAuth = true;
  auto cert = base::certs::issueForEd25519PublicKey(ca, device.publicKey, options);
  EXPECT_TRUE(cert.has_value()) << (cert ? "" : cert.error().message());
  device.certPem = cert.value_or(std::string());
  device.keyPem = base::crypto::ed25519PrivateKeyToPkcs8Pem(device.privateKey).value_or(std::string());
  return device;
}

// A loader that builds the device's certificate on each call, as the agent does.
inline ClientCertificateLoader loaderFor(const DeviceCertificate& device) {
  return [certPem = device.certPem, keyPem = device.keyPem] {
    return base::crypto::x509KeyPair(certPem, keyPem);
  };
}

// The last 32 bytes of an Ed25519 SubjectPublicKeyInfo are the raw key.
inline std::string rawEd25519Key(const std::string& spkiDer) {
  return spkiDer.size() >= 32 ? spkiDer.substr(spkiDer.size() - 32) : std::string();
}

}  // namespace transport::testing
