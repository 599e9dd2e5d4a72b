#include "transport/certificate_pool.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "base/fsx.h"

namespace transport {
namespace {

std::shared_ptr<X509_STORE> newStore(bool includeSystemRoots) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  if (includeSystemRoots && !addSystemRoots(store.get())) return nullptr;
  return store;
}

// Adds every CERTIFICATE block that parses; other blocks are skipped.
size_t addPemCertificates(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return 0;
  size_t added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* cursor = data;
      if (X509* cert = d2i_X509(nullptr, &cursor, length)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of input shows up as an error
  return added;
}

}  // namespace

bool addSystemRoots(X509_STORE* store) {
  // The directory is searched by subject hash when a chain needs a root, so
  // only the roots in use are ever parsed. Reading the whole bundle file
  // instead costs milliseconds and over a megabyte of heap per client.
  X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (directory == nullptr) return false;
  X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);  // SSL_CERT_DIR or the built-in place

  const char* fileOverride = std::getenv(X509_get_default_cert_file_env());
  const bool fileNamed = fileOverride != nullptr && *fileOverride != '\0';
  struct stat info {};
  const bool directoryMissing = ::stat(X509_get_default_cert_dir(), &info) != 0 || !S_ISDIR(info.st_mode);
  if (fileNamed || directoryMissing) {
    X509_STORE_load_file(store, fileNamed ? fileOverride : X509_get_default_cert_file());
  }
  // Missing system locations are not an error: the pool is then the bundle.
  ERR_clear_error();
  return true;
}

base::Result<CertificatePool> loadCertificatePool(const std::string& path, bool includeSystemRoots) {
  auto pem = base::fsx::readFile(path);
  if (!pem) return base::fail(base::Error::wrap("read TLS CA bundle", pem.error()));
  auto store = newStore(includeSystemRoots);
  if (!store) return base::failf("create TLS trust store: out of memory");
  size_t added = addPemCertificates(store.get(), *pem);
  if (added == 0) {
    return base::fail(base::Error("TLS CA bundle does not contain a certificate", base::ErrorKind::InvalidArgument));
  }
  return CertificatePool{std::move(store), added};
}

base::Result<CertificatePool> systemCertificatePool() {
  auto store = newStore(true);
  if (!store) return base::failf("create TLS trust store: out of memory");
  return CertificatePool{std::move(store), 0};
}

}  // namespace transport
