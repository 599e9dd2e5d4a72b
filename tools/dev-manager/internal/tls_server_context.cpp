/*
 * Builds the listener's TLS context from PEM texts and, after a handshake, extracts the client's
 * Ed25519 key. That key is what endpoints later match against the enrolled device.
 */
#include "dev-manager/internal/tls_server_context.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>

#include "base/crypto.h"

namespace devmanager::internal {

namespace ssl = boost::asio::ssl;

base::Result<std::unique_ptr<ssl::context>> makeTlsServerContext(const tlsIdentity& identity) {
  // The Asio calls below throw on unusable PEM input; the catch turns that into an error result
  // for the caller.
  try {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
      return base::fail(base::crypto::openSslError("require TLS 1.2"));
    }
    context->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
    context->use_certificate_chain(boost::asio::buffer(identity.certPem));
    context->use_private_key(boost::asio::buffer(identity.keyPem), ssl::context::pem);
    if (!identity.clientCaPem.empty()) {
      context->add_certificate_authority(boost::asio::buffer(identity.clientCaPem));
      // Asked for, not demanded: enrollment comes before the device has a
      // certificate, so each endpoint decides whether it needs one.
      context->set_verify_mode(ssl::verify_peer);
    }
    return context;
  } catch (const std::exception& e) {
    return base::failf("set up TLS: {}", e.what());
  }
}

std::string verifiedPeerKey(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  // The null check is needed as well: OpenSSL also reports X509_V_OK when the peer sent no
  // certificate. The pointer is borrowed, so nothing is freed here.
  if (cert == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return {};
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return {};
  std::string raw(base::crypto::ed25519::kPublicKeySize, '\0');
  // Passed in as the buffer's capacity and set to the bytes written, so a key of another size is
  // refused.
  size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
      length != raw.size()) {
    return {};
  }
  return raw;
}

}  // namespace devmanager::internal
