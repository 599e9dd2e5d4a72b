// Trusted roots for the Manager's TLS: the system's roots and/or a PEM bundle.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace transport {

// A store of trusted roots, shared read-only by every TLS connection that
// uses it (OpenSSL locks the store internally).
struct CertificatePool {
  std::shared_ptr<X509_STORE> store;
  size_t bundleCertificates = 0;  // how many came from the bundle
};

// The system's roots (when asked), plus every PEM certificate of the file at
// `path`. A file without any certificate is an error. The parsed store is
// kept and handed out again while the bundle and the system's root files
// keep their stamps (device, inode, size, modification time); a changed
// file is read again at the next call.
base::Result<CertificatePool> loadCertificatePool(const std::string& path, bool includeSystemRoots);

// Adds the system's roots to the store: the certificate directory (or
// SSL_CERT_DIR), searched when a chain needs a root, and the bundle file when
// SSL_CERT_FILE names one or the directory is missing. False when OpenSSL
// cannot set up the lookup.
bool addSystemRoots(X509_STORE* store);

// Only the system's roots, kept the same way.
base::Result<CertificatePool> systemCertificatePool();

}  // namespace transport
