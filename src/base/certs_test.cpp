#include "base/certs.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace base::certs {
namespace {

using std::chrono::hours;

std::shared_ptr<X509> parseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  return std::shared_ptr<X509>(cert, X509_free);
}

// X509_V_OK when the leaf chains to the CA for the given purpose
// (X509_PURPOSE_SSL_SERVER, X509_PURPOSE_SSL_CLIENT) and host name.
int verifyChain(const std::string& caPem, const std::string& leafPem, int purpose, const std::string& host = "") {
  auto ca = parseCert(caPem);
  auto leaf = parseCert(leafPem);
  EXPECT_TRUE(ca && leaf);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  if (!host.empty()) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host.c_str(), host.size());
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(Certs, IssuedServerCertificateVerifiesAgainstItsCA) {
  auto ca = createCA("Test CA", hours(1));
  ASSERT_TRUE(ca) << ca.error().message();
  auto server = issue(*ca, {.commonName = "manager",
                            .dnsNames = {"manager.test", "localhost"},
                            .ipAddresses = {"127.0.0.1", "::1"},
                            .serverAuth = true});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_NE(server->keyPem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  EXPECT_EQ(verifyChain(ca->certPem, server->certPem, X509_PURPOSE_SSL_SERVER, "manager.test"), X509_V_OK);
  EXPECT_EQ(verifyChain(ca->certPem, server->certPem, X509_PURPOSE_SSL_SERVER, "localhost"), X509_V_OK);
  EXPECT_EQ(verifyChain(ca->certPem, server->certPem, X509_PURPOSE_SSL_SERVER, "other.test"),
            X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_EQ(verifyChain(ca->certPem, server->certPem, X509_PURPOSE_SSL_CLIENT), X509_V_ERR_INVALID_PURPOSE);

  auto leaf = parseCert(server->certPem);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.2", 0), 0);
}

TEST(Certs, CertificateFromAnotherCAIsRejected) {
  auto ca = createCA("CA one", hours(1));
  auto other = createCA("CA two", hours(1));
  ASSERT_TRUE(ca && other);
  auto leaf = issue(*other, {.commonName = "x", .clientAuth = true});
  ASSERT_TRUE(leaf) << leaf.error().message();
  EXPECT_EQ(verifyChain(ca->certPem, leaf->certPem, X509_PURPOSE_SSL_CLIENT),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verifyChain(other->certPem, leaf->certPem, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
}

TEST(Certs, NegativeLifetimeGivesAnExpiredCertificate) {
  auto ca = createCA("Test CA", hours(1));
  ASSERT_TRUE(ca);
  auto leaf = issue(*ca, {.commonName = "old", .lifetime = -hours(1), .serverAuth = true});
  ASSERT_TRUE(leaf) << leaf.error().message();
  EXPECT_EQ(verifyChain(ca->certPem, leaf->certPem, X509_PURPOSE_SSL_SERVER), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST(Certs, Ed25519DeviceCertificateCarriesThePublicKey) {
  auto ca = createCA("Device CA", hours(1));
  ASSERT_TRUE(ca);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> device(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                             EVP_PKEY_free);
  std::string publicKey(32, '\0');
  size_t size = publicKey.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(device.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &size), 1);

  auto certPem = issueForEd25519PublicKey(*ca, publicKey, {.commonName = "odi-device", .clientAuth = true});
  ASSERT_TRUE(certPem) << certPem.error().message();
  EXPECT_EQ(verifyChain(ca->certPem, *certPem, X509_PURPOSE_SSL_CLIENT), X509_V_OK);

  auto cert = parseCert(*certPem);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), device.get()), 1);
}

TEST(Certs, NotAfterFollowsTheLifetime) {
  auto ca = createCA("Test CA", hours(48));
  ASSERT_TRUE(ca);
  auto notAfter = certificateNotAfter(ca->certPem);
  ASSERT_TRUE(notAfter) << notAfter.error().message();
  auto expected = Time::nowUTC().add(hours(48));
  EXPECT_LE(std::abs(notAfter->unixSeconds - expected.unixSeconds), 5);
}

TEST(Certs, Failures) {
  auto ca = createCA("Test CA", hours(1));
  auto other = createCA("Other CA", hours(1));
  ASSERT_TRUE(ca && other);

  auto badIp = issue(*ca, {.ipAddresses = {"300.1.1.1"}});
  ASSERT_FALSE(badIp);
  EXPECT_EQ(badIp.error().message(), "issue certificate: invalid IP address \"300.1.1.1\"");

  auto mismatched = issue({ca->certPem, other->keyPem}, {});
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "issue certificate: CA key does not match the CA certificate");

  auto shortKey = issueForEd25519PublicKey(*ca, "short", {});
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "issue Ed25519 certificate: Ed25519 public key is 5 bytes, want 32");

  auto notPem = certificateNotAfter("not a certificate");
  ASSERT_FALSE(notPem);
  EXPECT_NE(notPem.error().message().find("parse certificate PEM"), std::string::npos);
}

}  // namespace
}  // namespace base::certs
