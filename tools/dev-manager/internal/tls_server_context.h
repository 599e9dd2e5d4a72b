// The TLS side of the Manager listener: TLS 1.2 or later, our server
// certificate, and optionally a request for client certificates from our CA.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "dev-manager/http_server.h"

namespace devmanager::internal {

base::Result<std::unique_ptr<boost::asio::ssl::context>> makeTlsServerContext(const tlsIdentity& identity);

// The raw Ed25519 public key of the peer's certificate when the handshake
// verified one; empty otherwise.
std::string verifiedPeerKey(SSL* ssl);

}  // namespace devmanager::internal
