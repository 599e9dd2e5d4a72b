/*
 * Checks key derivation, claim signing and certificate pairing against a fixed Ed25519 key whose
 * public key and identity are known in advance. Signatures are verified through OpenSSL directly
 * instead of the project's own crypto wrapper, so the signing side is not checked against itself.
 * The certificate test issues its own certificate from a throwaway CA and needs no stored files.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "base/certs.h"
#include "base/crypto.h"
#include "identity/device.h"
#include "identity/enrollment.h"

namespace identity {
namespace {

// RFC 8032 test vector 1: seed followed by public key.
constexpr const char* kVectorPrivateKey =
    "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2DXWpgBgrEKt9VL/tPJZAc6DuFy89qmIyWvAhpo9wdRGg==";
constexpr const char* kVectorPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr const char* kVectorIdentity = "odi-21fe31dfa154a261626bf854046fd227";

// Takes raw bytes, not base64, so callers decode the key and signature first.
bool opensslVerifies(const std::string& publicKey, const std::string& message, const std::string& signature) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument must be null and the message goes through
  // the one-shot verify call. The chain of conditions stops at the first null or failed step, and
  // both free functions accept null.
  bool ok = key && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

TEST(DeviceKey, PublicKeyAndIdentityComeFromTheRawPublicHalf) {
  // The second text has surrounding whitespace, as a value read from a file may have, and must
  // give the same result.
  for (const std::string& text : {std::string(kVectorPrivateKey), "  " + std::string(kVectorPrivateKey) + "\n"}) {
    auto derived = PublicKey(text);
    ASSERT_TRUE(derived.has_value()) << derived.error().message();
    EXPECT_EQ(derived->publicKey, kVectorPublicKey);
    EXPECT_EQ(derived->deviceIdentity, kVectorIdentity);
  }
}

TEST(DeviceKey, RefusesKeysThatAreNot64Bytes) {
  // The last entry is well-formed base64 of 32 bytes, a public key alone, so it is the length
  // check that refuses it. "AAAA" likewise decodes, but to 3 bytes.
  for (const char* bad : {"", "not base64!", "AAAA", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}) {
    auto derived = PublicKey(bad);
    ASSERT_FALSE(derived.has_value()) << bad;
    EXPECT_EQ(derived.error().message(), "invalid Ed25519 device private key");
  }
}

TEST(DeviceKey, NewKeysAreDistinctAndUsable) {
  auto first = NewPrivateKey();
  auto second = NewPrivateKey();
  ASSERT_TRUE(first && second);
  // 64 bytes fill 22 groups of three, the last one padded, and each group gives 4 characters: 88.
  EXPECT_EQ(first->size(), 88u);
  EXPECT_NE(*first, *second);
  auto derived = PublicKey(*first);
  ASSERT_TRUE(derived.has_value());
  // The prefix takes 4 characters and the hex digits 32.
  EXPECT_EQ(derived->deviceIdentity.size(), 36u);
}

ServerEnrollmentClaims sampleClaims() {
  ServerEnrollmentClaims claims;
  claims.device_identity = "odi-stale";  // replaced from the key when signing
  claims.nonce = "bm9uY2U";
  claims.issued_at = base::Time{1700000000, 120000000, 0};
  claims.pool_id = "pool-1";
  claims.hostname = "h<1>&\xe2\x80\xa8";
  claims.os = "linux";
  claims.arch = "amd64";
  claims.agent_version = "0.2.13";
  claims.runtime = "none";
  claims.labels = {{"zone", "b"}, {"a", "\x01\xff"}};
  claims.cpu_cores = 4;
  claims.memory_bytes = 8589934592;
  claims.disk_bytes = 0;
  return claims;
}

TEST(EnrollmentClaims, CompactEncodingIsExact) {
  auto claims = sampleClaims();
  claims.version = kServerEnrollmentVersion;
  // Compares every byte, because the encoding is itself the signed message. The 120000000
  // nanoseconds appear as .12 without trailing zeros, the empty capabilities and addresses have no
  // key, and the zero disk size is still present.
  EXPECT_EQ(encodeClaims(claims),
            R"({"version":"ondrel-cluster-server-enrollment-v1","device_identity":"odi-stale","nonce":"bm9uY2U",)"
            R"("issued_at":"2023-11-14T22:13:20.12Z","pool_id":"pool-1","hostname":"h\u003c1\u003e\u0026\u2028",)"
            R"("os":"linux","arch":"amd64","agent_version":"0.2.13","runtime":"none",)"
            R"("labels":{"a":"\u0001)"
            "\xef\xbf\xbd"
            R"(","zone":"b"},"cpu_cores":4,"memory_bytes":8589934592,"disk_bytes":0})");
}

TEST(EnrollmentClaims, SignatureVerifiesOverTheReencodedClaimsWithKeyDerivedIdentity) {
  auto claims = sampleClaims();
  auto signed_ = SignServer(kVectorPrivateKey, claims);
  ASSERT_TRUE(signed_.has_value()) << signed_.error().message();
  EXPECT_EQ(signed_->publicKey, kVectorPublicKey);
  EXPECT_EQ(signed_->signature.size(), 88u);

  auto publicKey = base::crypto::base64Decode(signed_->publicKey);
  auto signature = base::crypto::base64Decode(signed_->signature);
  ASSERT_TRUE(publicKey && signature);
  // The verifier rebuilds the message from the request's keys.
  claims.version = kServerEnrollmentVersion;
  // Signing replaced the stale identity only in its own copy, so the test must set the derived one
  // before encoding again.
  claims.device_identity = kVectorIdentity;
  EXPECT_TRUE(opensslVerifies(*publicKey, encodeClaims(claims), *signature));
  // Putting the stale value back proves that the identity is covered by the signature.
  claims.device_identity = "odi-stale";
  EXPECT_FALSE(opensslVerifies(*publicKey, encodeClaims(claims), *signature));
}

TEST(EnrollmentClaims, SigningRefusesABrokenKeyAndNoncesAreFresh) {
  auto refused = SignServer("AAAA", sampleClaims());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid Ed25519 server private key");

  auto first = NewNonce();
  auto second = NewNonce();
  ASSERT_TRUE(first && second);
  // 32 bytes are 256 bits, which need 43 characters of 6 bits once padding is left out.
  EXPECT_EQ(first->size(), 43u);
  EXPECT_EQ(first->find_first_of("+/="), std::string::npos);
  EXPECT_NE(*first, *second);
}

TEST(DeviceCertificate, AcceptsACertificateForTheKeyAndRefusesAnother) {
  using namespace std::chrono_literals;
  auto ca = base::certs::createCA("test CA", 1h);
  ASSERT_TRUE(ca.has_value());
  auto publicKey = base::crypto::base64Decode(kVectorPublicKey);
  base::certs::CertOptions options;
  options.commonName = kVectorIdentity;
  options.clientAuth = true;
  // Issuing needs only the public half; the private key joins the certificate later, in
  // DeviceTLSCertificate.
  auto certificate = base::certs::issueForEd25519PublicKey(*ca, *publicKey, options);
  ASSERT_TRUE(certificate.has_value());

  auto accepted = DeviceTLSCertificate(*certificate, kVectorPrivateKey);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  ASSERT_TRUE(accepted->leaf != nullptr);
  EXPECT_EQ(accepted->leaf, accepted->chain.front());

  auto otherKey = NewPrivateKey();
  // The certificate is valid, but it holds another public key, so the failure comes from pairing
  // the two.
  auto refused = DeviceTLSCertificate(*certificate, *otherKey);
  ASSERT_FALSE(refused.has_value());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // library's own text open.
  EXPECT_EQ(refused.error().message().rfind("load device TLS certificate: ", 0), 0u) << refused.error().message();

  // The key is decoded before the certificate is used, so this error comes without the loading
  // prefix.
  auto badKey = DeviceTLSCertificate(*certificate, "short");
  ASSERT_FALSE(badKey.has_value());
  EXPECT_EQ(badKey.error().message(), "invalid Ed25519 device private key");
}

}  // namespace
}  // namespace identity
