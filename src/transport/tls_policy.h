// The one TLS policy for talking to the Manager, applied to an OpenSSL
// SSL_CTX through an Asio ssl::context: by the HTTP client and by the
// websocket client. It decides the minimum version, the trusted roots, the name
// the server's certificate must carry, and the client certificate.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "transport/certificate_pool.h"

namespace boost::asio::ssl {
class context;
}

namespace transport {

// Called whenever a server asks for a client certificate. A certificate with
// an empty chain presents none; an error fails the handshake.
using ClientCertificateLoader = std::function<base::Result<base::crypto::TlsCertificate>()>;

struct TlsOptions {
  std::string caBundlePath;  // blank: no extra roots
  std::string serverName;    // blank: verify the URL's host
  ClientCertificateLoader clientCertificate;
  // With a bundle, false makes its certificates the only trusted roots.
  bool includeSystemRoots = true;
};

// What the handshakes of one request leave for its error report: why the
// client certificate could not be supplied. Shared between the SSL_CTX
// callbacks and the request.
class HandshakeNotes {
 public:
  void noteClientCertificateError(base::Error err);
  std::optional<base::Error> clientCertificateError() const;

 private:
  mutable std::mutex mutex_;
  std::optional<base::Error> clientCertificateError_;
};

class TlsPolicy {
 public:
  // Reads the CA bundle now, so a bad bundle fails the building of a client.
  static base::Result<std::shared_ptr<const TlsPolicy>> create(TlsOptions options);

  // False when no option is set: the platform's defaults apply unchanged.
  bool customised() const { return customised_; }
  // Trimmed; empty when the URL's host is verified.
  const std::string& serverName() const { return serverName_; }
  const CertificatePool& roots() const { return roots_; }
  const ClientCertificateLoader& clientCertificate() const { return clientCertificate_; }

  TlsPolicy(bool customised, std::string serverName, CertificatePool roots, ClientCertificateLoader loader)
      : customised_(customised),
        serverName_(std::move(serverName)),
        roots_(std::move(roots)),
        clientCertificate_(std::move(loader)) {}

 private:
  bool customised_;
  std::string serverName_;
  CertificatePool roots_;
  ClientCertificateLoader clientCertificate_;
};

// Applies the policy to a client SSL_CTX before its first connection: TLS 1.2
// at least, the policy's roots, peer verification against the server name
// (else `urlHost`; an empty `urlHost` leaves the host check to the caller), and the client certificate callback. The context keeps
// the policy and the notes alive for as long as it lives.
base::Status applyTlsPolicy(SSL_CTX* ctx, const std::shared_ptr<const TlsPolicy>& policy, std::string_view urlHost,
                            std::shared_ptr<HandshakeNotes> notes);

// A client context configured like applyTlsPolicy, shared by every request
// with the same roots, names and kind of client certificate: building one
// costs about a fifth of a handshake. It holds no per-request state; each
// connection on it gets that from attachConnectionState before its handshake.
base::Result<std::shared_ptr<boost::asio::ssl::context>> sharedTlsContext(
    const std::shared_ptr<const TlsPolicy>& policy, std::string_view urlHost);
// The policy and notes a connection on a shared context uses in its
// handshake; freed with the connection.
void attachConnectionState(SSL* ssl, const std::shared_ptr<const TlsPolicy>& policy,
                           std::shared_ptr<HandshakeNotes> notes);

}  // namespace transport
