/*
 * Accepts a signature only if its key ID matches the configured one and it verifies over the
 * digest bytes. The tests run from key name to public key to signature format to Ed25519 itself,
 * and each refusal is a PermissionDenied error with its own message.
 */
#include "selfupdate/signature.h"

#include "base/crypto.h"
#include "base/strings.h"

namespace selfupdate {
namespace {

namespace ed25519 = base::crypto::ed25519;

base::Error refused(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::PermissionDenied);
}

}  // namespace

base::Status verifySignature(std::string_view trustKey, std::string_view keyID, std::string_view signature,
                             std::string_view digestBytes) {
  std::string_view configured = base::trimSpace(trustKey);
  // The first "=" ends the name; later ones are the key's base64 padding.
  size_t separator = configured.find('=');
  // Without the npos test, a bare "release" would match key ID "release", since substr(0, npos) is
  // the whole text.
  if (separator == std::string_view::npos ||
      base::trimSpace(configured.substr(0, separator)) != base::trimSpace(keyID)) {
    return base::fail(refused(fmt::format("control update trust key {} is not configured", base::quote(keyID))));
  }
  auto publicKey = base::crypto::base64Decode(configured.substr(separator + 1));
  if (!publicKey || publicKey->size() != ed25519::kPublicKeySize) {
    return base::fail(refused("configured control update public key is invalid"));
  }
  auto signatureBytes = base::crypto::base64Decode(base::trimSpace(signature));
  // A 63-byte value may decode well but is refused here, before verify sees it.
  if (!signatureBytes || signatureBytes->size() != ed25519::kSignatureSize) {
    return base::fail(refused("control update signature is invalid"));
  }
  if (!ed25519::verify(*publicKey, digestBytes, *signatureBytes)) {
    return base::fail(refused("control update Ed25519 signature verification failed"));
  }
  return {};
}

}  // namespace selfupdate
