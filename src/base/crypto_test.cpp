/*
 * Checks the crypto functions against published vectors, against OpenSSL used directly and by
 * round trips. Keys made during a run are random, so those tests compare relations between results
 * rather than fixed bytes. Refusals are mostly compared by their full message, which makes the
 * wording and the reported byte positions part of the tested behaviour. The key pair tests take
 * their certificates from a fixture that issues them anew for each test.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/certs.h"

namespace base::crypto {
namespace {

// Relies on hexDecode, which has its own test below. Bad input records a failure and gives an
// empty string, so the calling test goes on instead of stopping here.
std::string unhex(std::string_view text) {
  auto decoded = hexDecode(text);
  EXPECT_TRUE(decoded) << text;
  return decoded.value_or("");
}

TEST(CryptoRandom, DrawsTheRequestedNumberOfFreshBytes) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws agree with a chance of 1 in 2^256, so equality means that the
  // bytes are not fresh.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomBytes(0).value(), "");
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Ed25519Vector {
  // All four fields are hex text; the test turns them into bytes, except the signature, which is
  // compared as hex.
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};
const Ed25519Vector kEd25519Vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
};

// The vectors give fixed signatures because Ed25519 signing is deterministic: the same key and
// message give the same 64 bytes.
TEST(CryptoEd25519, MatchesRfc8032Vectors) {
  for (const Ed25519Vector& v : kEd25519Vectors) {
    // Adds the public key to any failure message inside the loop, which shows the vector that
    // failed.
    SCOPED_TRACE(v.publicKey);
    auto privateKey = ed25519::keyFromSeed(unhex(v.seed));
    ASSERT_TRUE(privateKey) << privateKey.error().message();
    EXPECT_EQ(*privateKey, unhex(v.seed) + unhex(v.publicKey));
    EXPECT_EQ(ed25519::publicKeyFromPrivate(*privateKey).value(), unhex(v.publicKey));

    auto signature = ed25519::sign(*privateKey, unhex(v.message));
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_EQ(hexEncode(*signature), v.signature);
    EXPECT_TRUE(ed25519::verify(unhex(v.publicKey), unhex(v.message), *signature));
  }
}

TEST(CryptoEd25519, VerifyRefusesAnythingAltered) {
  auto privateKey = ed25519::generate();
  ASSERT_TRUE(privateKey);
  ASSERT_EQ(privateKey->size(), ed25519::kPrivateKeySize);
  std::string publicKey = privateKey->substr(32);
  auto signature = ed25519::sign(*privateKey, "claims");
  ASSERT_TRUE(signature);
  // Establishes that the unaltered triple verifies; without it the refusals below could pass for
  // an unrelated reason.
  ASSERT_TRUE(ed25519::verify(publicKey, "claims", *signature));

  std::string flipped = *signature;
  // Changes one bit and keeps the length at 64, so the refusal has to come from the signature
  // check and not from the size check.
  flipped[10] ^= 1;
  std::string otherKey = ed25519::generate().value().substr(32);
  EXPECT_FALSE(ed25519::verify(publicKey, "claims", flipped));
  EXPECT_FALSE(ed25519::verify(publicKey, "claimz", *signature));
  EXPECT_FALSE(ed25519::verify(otherKey, "claims", *signature));
  // Cutting one byte from the key, and in the next line from the signature, reaches the size
  // check.
  EXPECT_FALSE(ed25519::verify(publicKey.substr(1), "claims", *signature));
  EXPECT_FALSE(ed25519::verify(publicKey, "claims", signature->substr(1)));
}

TEST(CryptoEd25519, SignRefusesMalformedKeys) {
  auto wrongSize = ed25519::sign(std::string(32, 'k'), "m");
  ASSERT_FALSE(wrongSize);
  EXPECT_EQ(wrongSize.error().message(), "Ed25519 private key is 32 bytes, want 64");

  std::string mismatched = ed25519::generate().value();
  // Puts the public half of a second key behind the first seed. The length stays 64, so the key
  // passes the size check and is stopped by the comparison of the halves.
  mismatched.replace(32, 32, ed25519::generate().value().substr(32));
  auto inconsistent = ed25519::sign(mismatched, "m");
  ASSERT_FALSE(inconsistent);
  EXPECT_EQ(inconsistent.error().message(), "Ed25519 private key's public half does not match its seed");
}

// Uses OpenSSL directly on the loading and verifying side, so a mistake shared by our own sign and
// verify would still show up.
TEST(CryptoEd25519, Pkcs8KeyLoadsInOpenSslAndVerifiesOurSignature) {
  auto privateKey = ed25519::generate();
  ASSERT_TRUE(privateKey);
  auto der = ed25519PrivateKeyToPkcs8Der(*privateKey);
  ASSERT_TRUE(der) << der.error().message();
  // RFC 8410 layout: fixed 16-byte header, then the seed.
  EXPECT_EQ(hexEncode(*der), "302e020100300506032b657004220420" + hexEncode(privateKey->substr(0, 32)));

  auto pem = ed25519PrivateKeyToPkcs8Pem(*privateKey);
  ASSERT_TRUE(pem);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                BIO_free);
  // Reads the key back from the PEM text alone, so the signature made from the original key
  // verifies only if the seed came through the encoding unchanged.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> loaded(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(loaded);

  const std::string message = "signed with our code, verified by OpenSSL alone";
  auto signature = ed25519::sign(*privateKey, message);
  ASSERT_TRUE(signature);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, loaded.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
}

// The input vector is itself not clamped: its first byte, 0x77, has its three low bits set. The
// expected result therefore also shows that such keys are accepted.
TEST(CryptoX25519, PublicKeyMatchesRfc7748AndGeneratedKeysAreClamped) {
  auto publicKey = x25519::publicFromPrivate(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(publicKey) << publicKey.error().message();
  EXPECT_EQ(hexEncode(*publicKey), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  auto generated = x25519::generatePrivate();
  ASSERT_TRUE(generated);
  ASSERT_EQ(generated->size(), 32u);
  EXPECT_EQ(static_cast<uint8_t>((*generated)[0]) & 7, 0);
  // The mask keeps the two top bits, and 0x40 means that the highest is clear and the next one
  // set.
  EXPECT_EQ(static_cast<uint8_t>((*generated)[31]) & 0xc0, 0x40);
  EXPECT_EQ(x25519::publicFromPrivate("short").error().message(), "X25519 private key is 5 bytes, want 32");
}

TEST(CryptoSha256, KnownDigestsAndStreamingEqualsOneShot) {
  EXPECT_EQ(hexEncode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexEncode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::string data;
  // The cast keeps the low eight bits, which gives a fixed pattern that repeats after 256 bytes.
  for (int i = 0; i < 10000; ++i) data.push_back(static_cast<char>(i * 7));
  Sha256 stream;
  // 10000 bytes in steps of 333 make 30 full pieces and a last one of 10, which substr shortens by
  // itself. As 333 is not a multiple of the 64-byte SHA-256 block, pieces end in the middle of
  // blocks.
  for (size_t offset = 0; offset < data.size(); offset += 333) stream.update(std::string_view(data).substr(offset, 333));
  EXPECT_EQ(stream.finish(), sha256(data));
  // finish() leaves the object ready for the next input.
  stream.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_EQ(stream.finish(), sha256("abc"));
}

// The row with an empty key and empty data covers the branch that replaces the key pointer.
TEST(CryptoHmacSha256, MatchesKnownTags) {
  struct Case {
    std::string key, data, tag;
  };
  const Case cases[] = {
      // RFC 4231, test case 2.
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.tag) << c.key;
}

// Covers a difference in the last character only, a longer string with the same start, and two
// empty inputs, which return before any bytes are compared.
TEST(CryptoConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(constantTimeEqual("secret", "secret "));
  EXPECT_FALSE(constantTimeEqual("", "x"));
}

TEST(CryptoHex, RoundTripsAndRefusesBadInput) {
  // The explicit length of 3 is needed because the first byte is zero and would end a plain C
  // string at once.
  EXPECT_EQ(hexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(hexDecode("007FfF").value(), std::string("\x00\x7f\xff", 3));
  EXPECT_EQ(hexDecode("abc").error().message(), "odd length hex string");
  EXPECT_EQ(hexDecode("0g").error().message(), "invalid hex data at input byte 1");
}

// Decodes each expected text again, so a row checks both directions for its encoding.
TEST(CryptoBase64, EncodesInAllFourForms) {
  struct Case {
    std::string data;
    Base64 encoding;
    std::string text;
  };
  // These two bytes split into the six-bit values 62, 63 and 60. The first two are the positions
  // where the alphabets differ, so the text starts with "+/" or "-_".
  const std::string bytes("\xfb\xff", 2);
  const Case cases[] = {
      {"", Base64::Standard, ""},          {"a", Base64::Standard, "YQ=="},   {"ab", Base64::Standard, "YWI="},
      {"abc", Base64::Standard, "YWJj"},   {"a", Base64::RawStandard, "YQ"},  {"ab", Base64::RawStandard, "YWI"},
      {bytes, Base64::Standard, "+/8="},   {bytes, Base64::Url, "-_8="},      {bytes, Base64::RawUrl, "-_8"},
      {bytes, Base64::RawStandard, "+/8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64Encode(c.data, c.encoding), c.text);
    auto decoded = base64Decode(c.text, c.encoding);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.data) << c.text;
  }
  // Sizes 0 to 69 cover inputs with zero, one and two left-over bytes many times, in all four
  // encodings.
  for (size_t size = 0; size < 70; ++size) {
    std::string data = randomBytes(size).value();
    for (Base64 encoding : {Base64::Standard, Base64::RawStandard, Base64::Url, Base64::RawUrl}) {
      EXPECT_EQ(base64Decode(base64Encode(data, encoding), encoding).value(), data);
    }
  }
}

// The expected position is the first character that cannot stand where it is, or the end of the
// data when the padding has the wrong length. For "YQ=" the data ends after two characters, hence
// 2, and for "Y" in the raw form the lone character itself is byte 0.
TEST(CryptoBase64, StrictDecodingRefusesEverythingButTheCanonicalForm) {
  struct Case {
    const char* text;
    Base64 encoding;
    size_t errorAt;
  };
  const Case cases[] = {
      {"YQ", Base64::Standard, 2},        // padding missing
      {"YQ=", Base64::Standard, 2},       // padding short
      {"YQ===", Base64::Standard, 2},     // padding too long
      {"YWJj=", Base64::Standard, 4},     // padding where none belongs
      {"YQ==YQ==", Base64::Standard, 2},  // data after padding
      {"Y===", Base64::Standard, 1},      // a lone character
      {"YR==", Base64::Standard, 1},      // non-zero trailing bits
      {"YWJ=", Base64::Standard, 2},      // non-zero trailing bits
      {"-_8=", Base64::Standard, 0},      // URL alphabet
      {"YW Jj", Base64::Standard, 2},     // space
      {"YWJj\n", Base64::Standard, 4},    // line break
      {" YWJj", Base64::Standard, 0},     // leading blank
      {"YQ==", Base64::RawStandard, 2},   // padding in the raw form
      {"Y", Base64::RawStandard, 0},      // a lone character
      {"YR", Base64::RawStandard, 1},     // non-zero trailing bits
      {"+/8=", Base64::Url, 0},           // standard alphabet
      {"-_8", Base64::Url, 3},            // padding missing
      {"-_8=", Base64::RawUrl, 3},        // padding in the raw form
      {"+/8", Base64::RawUrl, 0},         // standard alphabet
      {"-_8\r", Base64::RawUrl, 3},       // line break
  };
  for (const Case& c : cases) {
    auto decoded = base64Decode(c.text, c.encoding);
    // The input is printed in base64 because some rows hold line breaks or blanks that would be
    // hard to see in the output.
    ASSERT_FALSE(decoded) << base64Encode(c.text) << " decoded";
    EXPECT_EQ(decoded.error().message(), fmt::format("illegal base64 data at input byte {}", c.errorAt))
        << base64Encode(c.text);
  }
}

TEST(CryptoPem, EncodesAndDecodesEveryBlockIgnoringTextBetween) {
  // 100 bytes encode to 136 characters, more than one PEM line, so the check below can see the
  // break after 64.
  std::string body(100, '\x42');
  // The text before each block ends with a line break, since a BEGIN marker has to start a line to
  // be found.
  std::string text = "leading words\n" + pemEncode("CERTIFICATE", body) + "between\n" +
                     pemEncode("PRIVATE KEY", "\x01\x02") + "trailing";
  EXPECT_NE(text.find("-----BEGIN CERTIFICATE-----\n" + base64Encode(body).substr(0, 64) + "\n"), std::string::npos);

  auto blocks = pemDecodeAll(text);
  ASSERT_TRUE(blocks) << blocks.error().message();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].type, "CERTIFICATE");
  EXPECT_EQ((*blocks)[0].der, body);
  EXPECT_EQ((*blocks)[1].type, "PRIVATE KEY");
  EXPECT_EQ((*blocks)[1].der, "\x01\x02");

  // Text without any block is a success with an empty list, unlike the damaged block two lines
  // below, whose "!" is not a base64 character.
  EXPECT_TRUE(pemDecodeAll("no PEM here").value().empty());
  EXPECT_TRUE(pemDecodeAll("").value().empty());
  EXPECT_FALSE(pemDecodeAll("-----BEGIN X-----\n!!!!\n-----END X-----\n"));
}

// Holds one CA and two certificates issued by it, each with its own key. SetUp runs before each
// test, so nothing carries over between tests; the CA has to be created first because the other
// two are issued from it.
class CryptoX509KeyPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = certs::createCA("Test CA", std::chrono::hours(1)).value();
    server_ = certs::issue(ca_, {.commonName = "server", .serverAuth = true}).value();
    other_ = certs::issue(ca_, {.commonName = "other", .serverAuth = true}).value();
  }
  certs::KeyAndCert ca_, server_, other_;
};

TEST_F(CryptoX509KeyPair, LoadsTheChainWithItsKey) {
  // The order of the joined texts matters: the key is compared with the first certificate only, so
  // the server certificate has to come before the CA.
  auto pair = x509KeyPair(server_.certPem + ca_.certPem, server_.keyPem);
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_EQ(pair->chain.size(), 2u);
  // Compares the pointers, so it demands the same object in both places and not merely an equal
  // certificate.
  EXPECT_EQ(pair->leaf, pair->chain[0]);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(pair->leaf.get()), pair->key.get()), 1);
}

// The certificate is issued from the public half alone, while the key reaches x509KeyPair through
// our own PKCS #8 PEM, so the two have to meet again in the final comparison.
TEST_F(CryptoX509KeyPair, LoadsAnEd25519DeviceCertificateWithThePkcs8Key) {
  std::string deviceKey = ed25519::generate().value();
  auto certPem = certs::issueForEd25519PublicKey(ca_, deviceKey.substr(32), {.commonName = "device", .clientAuth = true});
  ASSERT_TRUE(certPem);
  auto pair = x509KeyPair(*certPem, ed25519PrivateKeyToPkcs8Pem(deviceKey).value());
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->chain.size(), 1u);

  // A second Ed25519 key has the same type, so it passes the type check and fails only when the
  // keys themselves are compared.
  std::string otherDevice = ed25519::generate().value();
  auto mismatch = x509KeyPair(*certPem, ed25519PrivateKeyToPkcs8Pem(otherDevice).value());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "tls: private key does not match public key");
}

TEST_F(CryptoX509KeyPair, Refusals) {
  std::string edKeyPem = ed25519PrivateKeyToPkcs8Pem(ed25519::generate().value()).value();
  struct Case {
    std::string certPem, keyPem, error;
  };
  // The rows stop at different stages: no PEM at all, PEM of the wrong type, a key block that does
  // not parse, a different key type and a different key. The two inputs are also swapped, where
  // the certificate side is read first and so decides the message.
  const Case cases[] = {
      {server_.certPem, other_.keyPem, "tls: private key does not match public key"},
      {server_.certPem, edKeyPem, "tls: private key type does not match public key type"},
      {"", server_.keyPem, "tls: failed to find any PEM data in certificate input"},
      {server_.certPem, "", "tls: failed to find any PEM data in key input"},
      {server_.keyPem, server_.certPem,
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
      {server_.certPem, server_.certPem, "tls: found a certificate rather than a key in the PEM for the private key"},
      {pemEncode("X", "1"), server_.keyPem,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [X]"},
      {server_.certPem, pemEncode("PRIVATE KEY", "garbage"), "tls: failed to parse private key"},
  };
  for (const Case& c : cases) {
    auto pair = x509KeyPair(c.certPem, c.keyPem);
    ASSERT_FALSE(pair) << c.error;
    EXPECT_EQ(pair.error().message(), c.error);
  }
}

}  // namespace
}  // namespace base::crypto
