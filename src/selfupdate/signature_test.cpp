/*
 * Runs verifySignature through a table of inputs built around one valid call, and compares the
 * exact error message. Keys are generated anew on each run, so signatures and the trust key are
 * built in the test and not stored as constants.
 */
#include "selfupdate/signature.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "selfupdate/testing.h"

namespace selfupdate {
namespace {

using testing::SigningKey;

TEST(VerifySignature, AcceptsOnlyTheConfiguredKeyOverTheRawDigest) {
  SigningKey key = SigningKey::generate();
  SigningKey stranger = SigningKey::generate();
  std::string digest = testing::sha256Bytes("agent build");
  // The same digest as 64 text characters; a signature over this form must fail, as the raw 32
  // bytes are what is signed.
  std::string hexDigest = base::crypto::hexEncode(digest);
  std::string trustKey = key.trustKey("release");

  struct Case {
    std::string name;
    std::string trustKey;
    std::string keyID;
    std::string signature;
    std::string error;  // empty: accepted
  };
  // substr(8) drops the eight characters of "release=" and keeps the base64 key, so the blanks can
  // be put inside the name. The 63-byte signature is one byte below the Ed25519 length of 64.
  const Case cases[] = {
      {"valid", trustKey, "release", key.signBase64(digest), ""},
      {"blanks around names and signature", "  " + trustKey + "\n", " release ", " " + key.signBase64(digest) + " ",
       ""},
      {"blanks around the name inside the key", " release =" + trustKey.substr(8), "release", key.signBase64(digest),
       ""},
      {"other key id", trustKey, "staging", key.signBase64(digest),
       "control update trust key \"staging\" is not configured"},
      {"no trust key", "", "release", key.signBase64(digest), "control update trust key \"release\" is not configured"},
      {"trust key without separator", "release", "release", key.signBase64(digest),
       "control update trust key \"release\" is not configured"},
      {"public key not base64", "release=***", "release", key.signBase64(digest),
       "configured control update public key is invalid"},
      {"public key too short", "release=" + base::crypto::base64Encode("short"), "release", key.signBase64(digest),
       "configured control update public key is invalid"},
      {"signature not base64", trustKey, "release", "%%%", "control update signature is invalid"},
      {"signature too short", trustKey, "release", base::crypto::base64Encode(std::string(63, 'x')),
       "control update signature is invalid"},
      {"signature over the hex text", trustKey, "release", key.signBase64(hexDigest),
       "control update Ed25519 signature verification failed"},
      {"signature by another key", trustKey, "release", stranger.signBase64(digest),
       "control update Ed25519 signature verification failed"},
  };
  for (const auto& c : cases) {
    // The digest stays the same in every case; only trust key, key ID and signature change.
    auto verified = verifySignature(c.trustKey, c.keyID, c.signature, digest);
    if (c.error.empty()) {
      EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error().message();
    } else {
      // Stops here on an accepted signature, since there is no error to read then.
      ASSERT_FALSE(verified.has_value()) << c.name;
      EXPECT_EQ(verified.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace selfupdate
