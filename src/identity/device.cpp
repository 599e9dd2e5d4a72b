/*
 * Turns the stored base64 text of an Ed25519 key into the values derived from it: public key,
 * identity string and TLS key pair. Both functions that read the key go through decodePrivateKey,
 * so a malformed key gives the same error in each. Nothing is cached between calls.
 */
#include "identity/device.h"

#include "base/strings.h"

namespace identity {
namespace {

constexpr size_t kPrivateKeySize = 64;
constexpr size_t kPublicKeyOffset = 32;

base::Result<std::string> decodePrivateKey(std::string_view text, const char* invalidMessage) {
  auto raw = base::crypto::base64Decode(base::trimSpace(text));
  // Bad base64 and a wrong length share one message; callers may then slice at byte 32 without
  // another check.
  if (!raw || raw->size() != kPrivateKeySize) return base::fail(base::Error(invalidMessage));
  return raw;
}

}  // namespace

base::Result<std::string> NewPrivateKey() {
  auto key = base::crypto::ed25519::generate();
  if (!key) return base::fail(base::Error::wrap("generate Ed25519 device key", key.error()));
  return base::crypto::base64Encode(*key);
}

std::string DeviceIdentity(std::string_view publicKeyBytes) {
  auto digest = base::crypto::sha256(publicKeyBytes);
  return "odi-" + base::crypto::hexEncode(std::span<const uint8_t>(digest.data(), 16));
}

base::Result<PublicKeyAndIdentity> PublicKey(std::string_view privateKeyText) {
  auto raw = decodePrivateKey(privateKeyText, "invalid Ed25519 device private key");
  if (!raw) return base::fail(raw.error());
  // A view into raw, so it must not outlive this function; the returned strings are built from it
  // first.
  std::string_view publicKey = std::string_view(*raw).substr(kPublicKeyOffset);
  return PublicKeyAndIdentity{base::crypto::base64Encode(publicKey), DeviceIdentity(publicKey)};
}

base::Result<base::crypto::TlsCertificate> DeviceTLSCertificate(std::string_view certificatePem,
                                                                 std::string_view privateKeyText) {
  auto raw = decodePrivateKey(privateKeyText, "invalid Ed25519 device private key");
  if (!raw) return base::fail(raw.error());
  auto keyPem = base::crypto::ed25519PrivateKeyToPkcs8Pem(*raw);
  if (!keyPem) return base::fail(base::Error::wrap("load device TLS certificate", keyPem.error()));
  auto pair = base::crypto::x509KeyPair(certificatePem, *keyPem);
  if (!pair) return base::fail(base::Error::wrap("load device TLS certificate", pair.error()));
  // Must come before front(), which is undefined on an empty chain.
  if (pair->chain.empty()) return base::fail(base::Error("device TLS certificate chain is empty"));
  pair->leaf = pair->chain.front();
  return pair;
}

}  // namespace identity
