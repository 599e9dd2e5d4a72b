/*
 * Wraps OpenSSL so that callers mostly pass and receive plain byte strings. Operations that can
 * fail on their input return a Result, with openSslError supplying the library's reason, while
 * digest and MAC failures abort the process. Ed25519 functions that take a private key load an
 * OpenSSL key from its 32-byte seed and derive what they need from that. The encodings build on
 * each other: PEM output uses the base64 encoder, PKCS #8 PEM wraps the DER form, and x509KeyPair
 * reads both inputs through pemDecodeAll before it checks that certificate and key belong
 * together.
 */
#include "base/crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace base::crypto {
namespace {

// One deleter for the OpenSSL types owned here: overload resolution picks the free function from
// the pointer type. Using Owned with another type needs another overload, or the code does not
// compile.
struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// The two overloads choose by constness: a view or const string gives a read-only pointer for
// inputs, a modifiable string gives a writable one for buffers OpenSSL fills.
const unsigned char* bytes(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }
unsigned char* bytes(std::string& data) { return reinterpret_cast<unsigned char*>(data.data()); }

// Digest and MAC failures only happen when memory runs out or the default
// provider is missing: the process cannot go on meaningfully.
[[noreturn]] void fatalOpenSsl(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

// Fetched once: implicit fetching on every EVP_DigestInit is measurably slower.
const EVP_MD* sha256Algorithm() {
  // The lambda runs on the first call only, and C++ makes concurrent first callers wait for it. A
  // failed fetch aborts inside, so the returned pointer is not null. The object is kept until the
  // process ends.
  static EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (fetched == nullptr) fatalOpenSsl("SHA-256 fetch");
    return fetched;
  }();
  return md;
}

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (fetched == nullptr) fatalOpenSsl("HMAC fetch");
    return fetched;
  }();
  return mac;
}

// Puts only the two sizes in the message, so the rejected bytes themselves do not reach an error
// text.
Error sizeError(std::string_view what, size_t got, size_t want) {
  return errorf("{} is {} bytes, want {}", what, got, want);
}

// Serves Ed25519 and X25519 alike, since both have 32-byte public keys. The size goes in as the
// buffer's capacity and comes back as the number of bytes written, so a key of another length is
// refused.
Result<std::string> rawPublicKey(EVP_PKEY* key) {
  std::string publicKey(32, '\0');
  size_t size = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key, bytes(publicKey), &size) != 1 || size != publicKey.size()) {
    return fail(openSslError("read public key"));
  }
  return publicKey;
}

// The OpenSSL key of the seed of a 64-byte Ed25519 private key.
Result<Owned<EVP_PKEY>> ed25519KeyFromSeed(std::string_view seed) {
  // The length is not checked here: both callers pass exactly 32 bytes, and for any other length
  // OpenSSL returns null, which becomes an error.
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!key) return fail(openSslError("load Ed25519 key"));
  return key;
}

// Checks the full length first, because substr on a shorter key would quietly give a short seed,
// then loads the first half only. Whether the public half fits the seed is not looked at here;
// sign compares it itself.
Result<Owned<EVP_PKEY>> ed25519KeyFromPrivate(std::string_view privateKey) {
  if (privateKey.size() != ed25519::kPrivateKeySize) {
    return fail(sizeError("Ed25519 private key", privateKey.size(), ed25519::kPrivateKeySize));
  }
  return ed25519KeyFromSeed(privateKey.substr(0, ed25519::kSeedSize));
}

}  // namespace

Error openSslError(std::string_view what) {
  // The newest entry is read before the queue is emptied. The reason is a static string owned by
  // OpenSSL, so it outlives the clear; with no entry or no known text the generic wording is used.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return errorf("{}: {}", what, reason != nullptr ? reason : "OpenSSL failure");
}

Result<std::string> randomBytes(size_t count) {
  // RAND_bytes takes its length as an int, so a larger count would not survive the cast below.
  if (count > INT_MAX) return failf("random byte count {} is too large", count);
  std::string out(count, '\0');
  // Zero bytes need no random source: the call is skipped and an empty string counts as success.
  if (count > 0 && RAND_bytes(bytes(out), static_cast<int>(count)) != 1) {
    return fail(openSslError("read random bytes"));
  }
  return out;
}

// ---- Ed25519

namespace ed25519 {

// Builds the 64-byte layout in place: OpenSSL writes the seed into bytes 0 to 31 of a zeroed
// buffer, then the public key replaces bytes 32 to 63.
Result<std::string> generate() {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(openSslError("generate Ed25519 key"));
  std::string privateKey(kPrivateKeySize, '\0');
  // Tells OpenSSL to use only the first half, though the buffer has 64 bytes; on return it holds
  // the length written.
  size_t seedSize = kSeedSize;
  if (EVP_PKEY_get_raw_private_key(key.get(), bytes(privateKey), &seedSize) != 1 || seedSize != kSeedSize) {
    return fail(openSslError("read Ed25519 seed"));
  }
  auto publicKey = rawPublicKey(key.get());
  if (!publicKey) return fail(publicKey.error());
  privateKey.replace(kSeedSize, kPublicKeySize, *publicKey);
  return privateKey;
}

Result<std::string> keyFromSeed(std::string_view seed) {
  // The loader leaves the length check to its callers, so it has to happen before the call.
  if (seed.size() != kSeedSize) return fail(sizeError("Ed25519 seed", seed.size(), kSeedSize));
  auto key = ed25519KeyFromSeed(seed);
  if (!key) return fail(key.error());
  auto publicKey = rawPublicKey(key->get());
  if (!publicKey) return fail(publicKey.error());
  std::string privateKey(seed);
  privateKey.append(*publicKey);
  return privateKey;
}

// Ignores the public half stored in the input and computes it afresh, so a key with a mismatched
// second half still gives the public key of its seed.
Result<std::string> publicKeyFromPrivate(std::string_view privateKey) {
  auto key = ed25519KeyFromPrivate(privateKey);
  if (!key) return fail(key.error());
  return rawPublicKey(key->get());
}

Result<std::string> sign(std::string_view privateKey, std::string_view message) {
  auto key = ed25519KeyFromPrivate(privateKey);
  if (!key) return fail(key.error());
  auto derivedPublic = rawPublicKey(key->get());
  if (!derivedPublic) return fail(derivedPublic.error());
  // Compares the derived key with bytes 32 to 63 before a signing context exists, so a key with
  // mixed halves produces no signature at all.
  if (*derivedPublic != privateKey.substr(kSeedSize)) {
    return failf("Ed25519 private key's public half does not match its seed");
  }
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::string signature(kSignatureSize, '\0');
  size_t size = signature.size();
  // The digest argument is null because Ed25519 does its own hashing, and the whole message goes
  // in through one call, as this scheme has no streaming form here. The checks run left to right,
  // so a null context is not passed on.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), bytes(signature), &size, bytes(message), message.size()) != 1 ||
      size != kSignatureSize) {
    return fail(openSslError("Ed25519 sign"));
  }
  return signature;
}

// Sizes are checked before any OpenSSL call. After that a key that does not load, a failed
// allocation and a wrong signature all end as false, so the caller cannot tell them apart.
bool verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify can return a negative value as well as 0, so only exactly 1 counts as valid.
  bool valid = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
  // A forged signature leaves an error queued; it must not leak into the next TLS call.
  ERR_clear_error();
  return valid;
}

}  // namespace ed25519

// ---- X25519

namespace x25519 {

// Two bytes of the random key are adjusted: a first byte of 0xff becomes 0xf8, and a last byte of
// 0x80 becomes 0x40.
Result<std::string> generatePrivate() {
  auto key = randomBytes(kKeySize);
  if (!key) return fail(key.error());
  // RFC 7748 clamping, stored the way "wg genkey" writes keys.
  (*key)[0] = static_cast<char>(static_cast<uint8_t>((*key)[0]) & 248);
  (*key)[31] = static_cast<char>((static_cast<uint8_t>((*key)[31]) & 127) | 64);
  return key;
}

// A key that is not clamped is accepted too, because X25519 clamps the scalar during the
// computation; only the length is checked here.
Result<std::string> publicFromPrivate(std::string_view privateKey) {
  if (privateKey.size() != kKeySize) return fail(sizeError("X25519 private key", privateKey.size(), kKeySize));
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), privateKey.size()));
  if (!key) return fail(openSslError("load X25519 key"));
  return rawPublicKey(key.get());
}

}  // namespace x25519

// ---- SHA-256 and HMAC

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256Algorithm(), nullptr) != 1) fatalOpenSsl("SHA-256 init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// Takes over the context and leaves null behind, so just one object frees it. The moved-from
// object may then only be destroyed or assigned to, as update and finish need a context; freeing
// null does nothing.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would free the context and then store the freed pointer again.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

// The digest depends on the joined bytes of the successive calls, not on where they are cut.
void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) fatalOpenSsl("SHA-256 update");
}

void Sha256::update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) fatalOpenSsl("SHA-256 update");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  // The final call writes the 32 bytes and leaves the context allocated; the init after it starts
  // a new empty message there. Without that init a later update would reach a digest that is
  // already closed.
  if (EVP_DigestFinal_ex(ctx_, digest.data(), nullptr) != 1 ||
      EVP_DigestInit_ex(ctx_, sha256Algorithm(), nullptr) != 1) {
    fatalOpenSsl("SHA-256 final");
  }
  return digest;
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest{};
  if (EVP_Digest(data.data(), data.size(), digest.data(), nullptr, sha256Algorithm(), nullptr) != 1) {
    fatalOpenSsl("SHA-256");
  }
  return digest;
}

Sha256Digest hmacSha256(std::string_view key, std::string_view data) {
  static const char kDigestName[] = "SHA2-256";
  // Names the hash that the generic HMAC should use. A length of 0 makes OpenSSL measure the
  // string itself, and the end entry marks where the list stops. The entry only points to the
  // name, which is static and so outlives the calls.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigestName), 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for an empty key.
  static const unsigned char kNoKey = 0;
  // Only the pointer is replaced; the length passed on stays 0, so the substitute byte does not
  // become part of the key.
  const unsigned char* keyBytes = key.empty() ? &kNoKey : bytes(key);
  Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
  Sha256Digest tag{};
  size_t size = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), keyBytes, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytes(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), tag.data(), &size, tag.size()) != 1 || size != tag.size()) {
    fatalOpenSsl("HMAC-SHA-256");
  }
  return tag;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are not hidden: unequal ones return at once. For equal ones CRYPTO_memcmp does not
  // stop at the first difference, and empty inputs skip it because their pointers may be null.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Hex

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

// Gives 0 to 15, or -1 for a character that is not a hex digit, so callers only test the sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // The high four bits come first: 0x7f becomes "7" and then "f".
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

std::string hexEncode(std::string_view data) {
  return hexEncode(std::span<const uint8_t>(bytes(data), data.size()));
}

Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return failf("odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    // Names the first bad digit of the pair: in "0g" the high digit is valid and the low one is
    // not, so the message says byte 1.
    if (high < 0 || low < 0) return failf("invalid hex data at input byte {}", high < 0 ? i : i + 1);
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

// ---- Base64

namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

// Inverts an alphabet: each of its characters maps to its position, 0 to 63, and the other byte
// values stay at -1. The two tables below are computed at compile time.
constexpr DecodeTable makeDecodeTable(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(-1);
  // The cast to uint8_t keeps the index in 0 to 255 where char is signed.
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = makeDecodeTable(kStandardAlphabet);
constexpr DecodeTable kUrlTable = makeDecodeTable(kUrlAlphabet);

bool isUrl(Base64 encoding) { return encoding == Base64::Url || encoding == Base64::RawUrl; }
bool isPadded(Base64 encoding) { return encoding == Base64::Standard || encoding == Base64::Url; }

Error base64Error(size_t position) { return errorf("illegal base64 data at input byte {}", position); }

}  // namespace

// Turns each three bytes into four characters of six bits, then handles one or two left-over
// bytes. "a" is 0x61, so the group is 0x610000 and its top two values are 24 and 16, "YQ",
// followed by "==" in the padded forms.
std::string base64Encode(std::string_view data, Base64 encoding) {
  std::string_view alphabet = isUrl(encoding) ? kUrlAlphabet : kStandardAlphabet;
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  const unsigned char* in = bytes(data);
  size_t i = 0;
  // Written as a sum because data.size() - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    out.push_back(alphabet[group >> 18 & 63]);
    out.push_back(alphabet[group >> 12 & 63]);
    out.push_back(alphabet[group >> 6 & 63]);
    out.push_back(alphabet[group & 63]);
  }
  size_t rest = data.size() - i;
  // Has to come before the next line, which would otherwise read past the end of the input.
  if (rest == 0) return out;
  uint32_t group = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
  out.push_back(alphabet[group >> 18 & 63]);
  out.push_back(alphabet[group >> 12 & 63]);
  if (rest == 2) out.push_back(alphabet[group >> 6 & 63]);
  if (isPadded(encoding)) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

// Strips the padding, checks the characters, the length and the padding, and only then decodes. In
// "YQ===" two "=" are stripped and the third remains as data, so the error names byte 2; in
// "YWJj=" the data is complete, so the one "=" is an error at byte 4.
Result<std::string> base64Decode(std::string_view text, Base64 encoding) {
  const DecodeTable& table = isUrl(encoding) ? kUrlTable : kStandardTable;
  // The data characters end where at most two trailing "=" begin.
  size_t dataSize = text.size();
  if (isPadded(encoding)) {
    while (dataSize > 0 && text[dataSize - 1] == '=' && text.size() - dataSize < 2) --dataSize;
  }
  for (size_t i = 0; i < dataSize; ++i) {
    if (table[static_cast<uint8_t>(text[i])] < 0) return fail(base64Error(i));
  }
  size_t tail = dataSize % 4;
  // A lone last character carries six bits, too few for a byte, so no encoder output ends this
  // way.
  if (tail == 1) return fail(base64Error(dataSize - 1));
  size_t padding = text.size() - dataSize;
  // Two left-over characters want two "=", three want one, and complete groups or the raw forms
  // want none.
  size_t wantPadding = isPadded(encoding) && tail != 0 ? 4 - tail : 0;
  if (padding != wantPadding) return fail(base64Error(dataSize));

  // The lookup cannot give -1 here, since the loop above has refused such characters in the data
  // range.
  auto value = [&](size_t i) { return static_cast<uint32_t>(table[static_cast<uint8_t>(text[i])]); };
  std::string out;
  out.reserve(dataSize / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= dataSize; i += 4) {
    uint32_t group = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
    out.push_back(static_cast<char>(group >> 16));
    out.push_back(static_cast<char>(group >> 8));
    out.push_back(static_cast<char>(group));
  }
  if (tail == 0) return out;
  uint32_t group = value(i) << 18 | value(i + 1) << 12 | (tail == 3 ? value(i + 2) << 6 : 0);
  // Strict: the bits beyond the last whole byte must be zero, so every byte
  // string has exactly one encoding.
  uint32_t unusedBits = tail == 2 ? (group & 0xffff) : (group & 0xff);
  // In "YR==" the values 24 and 17 make the group 0x611000, whose low 16 bits are 0x1000, so the
  // last data character is reported, byte 1. "YQ==" leaves those bits zero.
  if (unusedBits != 0) return fail(base64Error(dataSize - 1));
  out.push_back(static_cast<char>(group >> 16));
  if (tail == 3) out.push_back(static_cast<char>(group >> 8));
  return out;
}

// ---- PEM

std::string pemEncode(std::string_view type, std::string_view der) {
  constexpr size_t kLineLength = 64;
  std::string body = base64Encode(der);
  std::string out;
  // The 32 covers the fixed marker text: 17 characters around the type in the first line and 15 in
  // the last.
  out.reserve(body.size() + body.size() / kLineLength + 2 * type.size() + 32);
  out.append("-----BEGIN ").append(type).append("-----\n");
  for (size_t i = 0; i < body.size(); i += kLineLength) {
    // The append stops at the end of the body, so the last line may be shorter: 100 bytes make 136
    // characters, in lines of 64, 64 and 8.
    out.append(body, i, kLineLength).push_back('\n');
  }
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

Result<std::vector<PemBlock>> pemDecodeAll(std::string_view text) {
  if (text.size() > INT_MAX) return failf("decode PEM: input of {} bytes is too large", text.size());
  // The BIO reads straight from the caller's text without copying it, and its length is an int,
  // hence the limit above.
  Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return fail(openSslError("decode PEM"));
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) {
      // Running out of input is also reported as a failed read, so the reason code separates the
      // normal end from a damaged block. Blocks read before a damaged one are not returned.
      if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // simply no further block
        return blocks;
      }
      return fail(openSslError(fmt::format("decode PEM block {}", blocks.size() + 1)));
    }
    // Copies type and data into strings first, because the buffers from OpenSSL belong to this
    // loop and are freed right after.
    blocks.push_back(PemBlock{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(size))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(size));  // may be key material
  }
}

// ---- PKCS #8

Result<std::string> ed25519PrivateKeyToPkcs8Der(std::string_view privateKey) {
  auto key = ed25519KeyFromPrivate(privateKey);
  if (!key) return fail(key.error());
  Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key->get()));
  // Starts as null so that the encoder allocates the buffer itself, which then has to be freed
  // here.
  unsigned char* der = nullptr;
  int size = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
  if (size <= 0) return fail(openSslError("encode PKCS #8 key"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  // The buffer holds the seed, so it is wiped as it is freed.
  OPENSSL_clear_free(der, static_cast<size_t>(size));
  return out;
}

Result<std::string> ed25519PrivateKeyToPkcs8Pem(std::string_view privateKey) {
  auto der = ed25519PrivateKeyToPkcs8Der(privateKey);
  if (!der) return fail(der.error());
  std::string pem = pemEncode("PRIVATE KEY", *der);
  // The DER was only a step on the way and holds the seed, so it is wiped; the PEM handed back
  // still carries the key.
  OPENSSL_cleanse(der->data(), der->size());
  return pem;
}

// ---- TLS key pair

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The space before the suffix matters: "EC PRIVATE KEY" matches, "XPRIVATE KEY" does not.
bool isPrivateKeyType(std::string_view type) { return type == "PRIVATE KEY" || endsWith(type, " PRIVATE KEY"); }

std::string typeList(const std::vector<std::string>& types) {
  return fmt::format("[{}]", fmt::join(types, " "));
}

// Wipes key blocks when the caller is done with them.
struct WipedBlocks {
  std::vector<PemBlock> blocks;
  ~WipedBlocks() {
    for (PemBlock& block : blocks) OPENSSL_cleanse(block.der.data(), block.der.size());
  }
};

// Collects the certificates in the order of the text and remembers other block types only for the
// error message. One certificate that does not parse refuses the whole input; success means at
// least one certificate.
Result<std::vector<std::shared_ptr<X509>>> parseCertificateChain(std::string_view certPem) {
  auto blocks = pemDecodeAll(certPem);
  if (!blocks) return fail(Error::wrap("tls: malformed PEM data in certificate input", blocks.error()));
  std::vector<std::shared_ptr<X509>> chain;
  std::vector<std::string> skipped;
  for (const PemBlock& block : *blocks) {
    if (block.type != "CERTIFICATE") {
      skipped.push_back(block.type);
      continue;
    }
    // d2i_X509 moves the pointer it is given, so it gets a local one.
    const unsigned char* der = bytes(block.der);
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(block.der.size()));
    if (cert == nullptr) return fail(openSslError(fmt::format("tls: parse certificate {}", chain.size() + 1)));
    chain.emplace_back(cert, X509_free);
  }
  if (!chain.empty()) return chain;
  if (skipped.empty()) return failf("tls: failed to find any PEM data in certificate input");
  for (const std::string& type : skipped) {
    if (endsWith(type, "PRIVATE KEY")) {
      return failf(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
          "PEM inputs may have been switched");
    }
  }
  return failf("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of "
               "the following types: {}",
               typeList(skipped));
}

// Uses the first block with a private key type and ignores what follows it; if that block does not
// parse, later ones are not tried.
Result<std::shared_ptr<EVP_PKEY>> parsePrivateKey(std::string_view keyPem) {
  auto decoded = pemDecodeAll(keyPem);
  if (!decoded) return fail(Error::wrap("tls: malformed PEM data in key input", decoded.error()));
  // The move hands over the decoded buffers themselves, and the destructor wipes them on each
  // return below, with or without a key.
  WipedBlocks blocks{std::move(*decoded)};
  std::vector<std::string> skipped;
  for (const PemBlock& block : blocks.blocks) {
    if (!isPrivateKeyType(block.type)) {
      skipped.push_back(block.type);
      continue;
    }
    const unsigned char* der = bytes(block.der);
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(block.der.size()));
    if (key == nullptr) {
      // The message leaves out OpenSSL's reason, so openSslError is not called and the queue has
      // to be emptied here.
      ERR_clear_error();
      return failf("tls: failed to parse private key");
    }
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  }
  if (skipped.empty()) return failf("tls: failed to find any PEM data in key input");
  for (const std::string& type : skipped) {
    if (type == "CERTIFICATE") return failf("tls: found a certificate rather than a key in the PEM for the private key");
  }
  return failf("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
               "blocks of the following types: {}",
               typeList(skipped));
}

}  // namespace

Result<TlsCertificate> x509KeyPair(std::string_view certPem, std::string_view keyPem) {
  auto chain = parseCertificateChain(certPem);
  if (!chain) return fail(chain.error());
  auto key = parsePrivateKey(keyPem);
  if (!key) return fail(key.error());
  // The certificate keeps ownership of this key, so it is not freed here. front() is valid because
  // a successful parse gives a non-empty chain.
  EVP_PKEY* certKey = X509_get0_pubkey(chain->front().get());
  if (certKey == nullptr) return fail(openSslError("tls: read certificate public key"));
  // Comparing the types first gives a more precise message than the general mismatch below.
  if (EVP_PKEY_get_base_id(certKey) != EVP_PKEY_get_base_id(key->get())) {
    return failf("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(certKey, key->get()) != 1) {
    ERR_clear_error();
    return failf("tls: private key does not match public key");
  }
  TlsCertificate certificate;
  // Copies the shared pointer before the next line moves the chain away; leaf and chain[0] then
  // share one certificate.
  certificate.leaf = chain->front();
  certificate.chain = std::move(*chain);
  certificate.key = std::move(*key);
  return certificate;
}

}  // namespace base::crypto
