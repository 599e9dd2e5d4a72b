#include "transport/certificate_pool.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "base/fsx.h"
#include "transport/internal/file_stamp.h"

namespace transport {
namespace {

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

// Where the system's roots come from at this moment, with the stamps of the
// files involved, so that a cached store is rebuilt when any of them changes.
struct systemSource {
  std::string directory;  // SSL_CERT_DIR or the built-in place
  internal::FileStamp directoryStamp;
  std::string file;  // the bundle file read besides; empty when none
  internal::FileStamp fileStamp;

  friend bool operator==(const systemSource&, const systemSource&) = default;
};

systemSource currentSystemSource() {
  systemSource source;
  const char* directoryOverride = std::getenv(X509_get_default_cert_dir_env());
  source.directory = directoryOverride != nullptr && *directoryOverride != '\0' ? directoryOverride
                                                                                 : X509_get_default_cert_dir();
  source.directoryStamp = internal::stampOf(source.directory);

  const char* fileOverride = std::getenv(X509_get_default_cert_file_env());
  const bool fileNamed = fileOverride != nullptr && *fileOverride != '\0';
  struct stat info {};
  const bool directoryMissing = ::stat(X509_get_default_cert_dir(), &info) != 0 || !S_ISDIR(info.st_mode);
  if (fileNamed || directoryMissing) {
    source.file = fileNamed ? fileOverride : X509_get_default_cert_file();
    source.fileStamp = internal::stampOf(source.file);
  }
  return source;
}

bool addSystemRootsFrom(X509_STORE* store, const systemSource& source) {
  // The directory is searched by subject hash when a chain needs a root, so
  // only the roots in use are ever parsed.
  X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (directory == nullptr) return false;
  X509_LOOKUP_add_dir(directory, source.directory.c_str(), X509_FILETYPE_PEM);
  if (!source.file.empty()) X509_STORE_load_file(store, source.file.c_str());
  // Missing system locations are not an error: the pool is then the bundle.
  ERR_clear_error();
  return true;
}

base::Result<CertificatePool> buildPool(const std::string& path, bool includeSystemRoots,
                                        const systemSource& system) {
  auto pem = base::fsx::readFile(path);
  if (!pem) return base::fail(base::Error::wrap("read TLS CA bundle", pem.error()));
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store || (includeSystemRoots && !addSystemRootsFrom(store.get(), system))) {
    return base::failf("create TLS trust store: out of memory");
  }
  size_t added = addPemCertificates(store.get(), *pem);
  if (added == 0) {
    return base::fail(base::Error("TLS CA bundle does not contain a certificate", base::ErrorKind::InvalidArgument));
  }
  return CertificatePool{std::move(store), added};
}

// Parsed stores, kept while their files stay as they were: a heartbeat then
// costs a few stat calls instead of parsing every certificate again. The
// stores are shared read-only (OpenSSL locks them internally).
class poolCache {
 public:
  static poolCache& instance() {
    static poolCache* cache = new poolCache();  // lives for the process
    return *cache;
  }

  // An empty path means the system roots alone.
  base::Result<CertificatePool> get(const std::string& path, bool includeSystemRoots) {
    const systemSource system = includeSystemRoots ? currentSystemSource() : systemSource{};
    const internal::FileStamp bundle = path.empty() ? internal::FileStamp{} : internal::stampOf(path);
    const auto key = std::make_pair(path, includeSystemRoots);
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.system == system && it->second.bundle == bundle &&
          (path.empty() || bundle.exists)) {
        return it->second.pool;
      }
    }
    // Stamps taken before reading: a change during the read shows next time.
    auto pool = path.empty() ? systemOnly(system) : buildPool(path, includeSystemRoots, system);
    if (!pool) return pool;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[key] = entry{system, bundle, *pool};
    return pool;
  }

 private:
  static constexpr size_t kMaxEntries = 16;

  static base::Result<CertificatePool> systemOnly(const systemSource& system) {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store || !addSystemRootsFrom(store.get(), system)) return base::failf("create TLS trust store: out of memory");
    return CertificatePool{std::move(store), 0};
  }

  struct entry {
    systemSource system;
    internal::FileStamp bundle;
    CertificatePool pool;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, bool>, entry> entries_;
};

}  // namespace

bool addSystemRoots(X509_STORE* store) { return addSystemRootsFrom(store, currentSystemSource()); }

base::Result<CertificatePool> loadCertificatePool(const std::string& path, bool includeSystemRoots) {
  if (path.empty()) return buildPool(path, includeSystemRoots, currentSystemSource());  // fails to read
  return poolCache::instance().get(path, includeSystemRoots);
}

base::Result<CertificatePool> systemCertificatePool() { return poolCache::instance().get({}, true); }

}  // namespace transport
