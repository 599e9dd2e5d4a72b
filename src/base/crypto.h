// Cryptographic primitives on OpenSSL 3: random bytes, Ed25519, X25519,
// SHA-256, HMAC-SHA-256, and the encodings keys travel in (base64, hex, PEM,
// PKCS #8), plus loading a TLS certificate chain with its key.
//
// Byte strings are std::string. No error text ever holds key material.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::crypto {

// "what: reason" from the newest queued OpenSSL error. Clears the error
// queue, so a stale entry cannot confuse the next TLS call on this thread.
Error openSslError(std::string_view what);

// From the operating system's cryptographic random source.
Result<std::string> randomBytes(size_t count);

// Ed25519 keys in the layout the wire uses: a 64-byte private key made of
// the 32-byte seed followed by the 32-byte public key.
namespace ed25519 {
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPrivateKeySize = 64;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

Result<std::string> generate();
// The 64-byte private key of a 32-byte seed.
Result<std::string> keyFromSeed(std::string_view seed);
// The public key derived from the seed of a 64-byte private key.
Result<std::string> publicKeyFromPrivate(std::string_view privateKey);
// Pure Ed25519 over the message. Refuses a key whose public half does not
// belong to its seed, which would give a signature nobody can verify.
Result<std::string> sign(std::string_view privateKey, std::string_view message);
// False for a wrong-sized key or signature as for a forged one.
bool verify(std::string_view publicKey, std::string_view message, std::string_view signature);
}  // namespace ed25519

namespace x25519 {
inline constexpr size_t kKeySize = 32;

// A clamped 32-byte private key, as WireGuard stores them.
Result<std::string> generatePrivate();
Result<std::string> publicFromPrivate(std::string_view privateKey);
}  // namespace x25519

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);

// Streaming SHA-256 for data that arrives in pieces (downloads, files).
// finish() resets the state, so one object can hash several inputs in turn.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  void update(std::span<const uint8_t> data);
  Sha256Digest finish();

 private:
  EVP_MD_CTX* ctx_;
};

Sha256Digest hmacSha256(std::string_view key, std::string_view data);

// Equal contents, in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Lowercase hexadecimal.
std::string hexEncode(std::string_view bytes);
std::string hexEncode(std::span<const uint8_t> bytes);
// Either case; refuses odd lengths and non-hex characters.
Result<std::string> hexDecode(std::string_view text);

enum class Base64 {
  Standard,     // "+/" with "=" padding
  RawStandard,  // "+/" without padding
  Url,          // "-_" with "=" padding
  RawUrl,       // "-_" without padding
};

std::string base64Encode(std::string_view bytes, Base64 encoding = Base64::Standard);
// Strict: the exact alphabet, padding exactly where the encoding wants it,
// zero trailing bits, no white space or line breaks anywhere.
Result<std::string> base64Decode(std::string_view text, Base64 encoding = Base64::Standard);

struct PemBlock {
  std::string type;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};

std::string pemEncode(std::string_view type, std::string_view der);
// Every block in the text, in order; text between blocks is ignored. No
// block at all gives an empty list, a malformed block an error.
Result<std::vector<PemBlock>> pemDecodeAll(std::string_view text);

// PKCS #8 of an Ed25519 key from the seed of a 64-byte private key.
Result<std::string> ed25519PrivateKeyToPkcs8Der(std::string_view privateKey);
// The same, as PEM "PRIVATE KEY".
Result<std::string> ed25519PrivateKeyToPkcs8Pem(std::string_view privateKey);

struct TlsCertificate {
  std::vector<std::shared_ptr<X509>> chain;  // leaf first
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> leaf;  // chain[0]
};

// A certificate chain (every CERTIFICATE block of certPem) with the private
// key of its first certificate (first "PRIVATE KEY"-type block of keyPem).
// The key must belong to that certificate.
Result<TlsCertificate> x509KeyPair(std::string_view certPem, std::string_view keyPem);

}  // namespace base::crypto
