/*
 * Keeps a development CA and a server certificate in the data directory, and signs client
 * certificates with that CA. loadOrCreate settles the CA first, because the server certificate is
 * signed by it, and passes on whether the CA is new, which decides if a server pair on disk may be
 * reused. Device certificates are signed with the CA held in memory and are returned without being
 * written to disk.
 */
#include "dev-manager/pki.h"

#include <chrono>
#include <filesystem>

#include "base/fsx.h"

namespace devmanager {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kCALifetime = 24h * 3650;
constexpr base::Duration kServerLifetime = 24h * 365;
// A server certificate closer than this to its end is replaced at start.
constexpr base::Duration kServerRenewBefore = 24h * 7;

// Only a definite "not found" counts as absent. A dangling symlink, or a path whose status cannot
// be read, counts as present, so loadOrCreateCA tries to read it rather than create a new CA over
// it.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

base::Status writeFile(const std::string& path, std::string_view content, mode_t mode) {
  base::fsx::AtomicWriteOptions opts;
  opts.tempPrefix = ".dev-manager-pki-";
  opts.fileMode = mode;
  if (auto written = base::fsx::writeFileAtomic(path, content, opts); !written) {
    return base::fail(base::Error::wrap("write " + path, written.error()));
  }
  return {};
}

base::Result<base::certs::KeyAndCert> readPair(const std::string& certPath, const std::string& keyPath) {
  auto cert = base::fsx::readFile(certPath);
  if (!cert) return base::fail(base::Error::wrap("read " + certPath, cert.error()));
  auto key = base::fsx::readFile(keyPath);
  if (!key) return base::fail(base::Error::wrap("read " + keyPath, key.error()));
  return base::certs::KeyAndCert{std::move(*cert), std::move(*key)};
}

base::Status writePair(const base::certs::KeyAndCert& pair, const std::string& certPath, const std::string& keyPath) {
  // The key is written first, readable by its owner alone; if that fails, the certificate file is
  // left untouched.
  if (auto ok = writeFile(keyPath, pair.keyPem, 0600); !ok) return ok;
  return writeFile(certPath, pair.certPem, 0644);
}

base::Result<base::certs::KeyAndCert> loadOrCreateCA(const std::string& certPath, const std::string& keyPath,
                                                     bool& created) {
  created = false;
  // One file of the two is enough to take the reading path, so half a pair ends in an error.
  // Making a new CA instead would cut off agents that trust the existing ca.pem.
  if (exists(certPath) || exists(keyPath)) return readPair(certPath, keyPath);
  auto ca = base::certs::createCA("ondrel-dev-manager CA", kCALifetime);
  if (!ca) return base::fail(base::Error::wrap("create development CA", ca.error()));
  if (auto ok = writePair(*ca, certPath, keyPath); !ok) return base::fail(ok.error());
  created = true;
  return ca;
}

// A certificate ending in 8 days is kept, one ending in 6 is replaced. One whose end cannot be
// read counts as not fresh, so it is replaced too.
bool stillFresh(const base::certs::KeyAndCert& pair) {
  auto notAfter = base::certs::certificateNotAfter(pair.certPem);
  return notAfter && notAfter->after(base::Time::nowUTC().add(kServerRenewBefore));
}

base::Result<base::certs::KeyAndCert> loadOrIssueServer(const base::certs::KeyAndCert& ca, const std::string& certPath,
                                                        const std::string& keyPath, bool caIsNew) {
  // A pair left from an earlier CA would not verify against a new one, so it is not even read
  // then. Otherwise, unlike with the CA, a read failure is no error: it falls through to issuing a
  // new pair.
  if (!caIsNew) {
    auto existing = readPair(certPath, keyPath);
    if (existing && stillFresh(*existing)) return existing;
  }
  base::certs::CertOptions options;
  options.commonName = "ondrel-dev-manager";
  // Clients that verify the host compare the name or address they dialed with these entries, so
  // the certificate covers loopback use only.
  options.dnsNames = {"localhost"};
  options.ipAddresses = {"127.0.0.1", "::1"};
  options.lifetime = kServerLifetime;
  options.serverAuth = true;
  auto server = base::certs::issue(ca, options);
  if (!server) return base::fail(base::Error::wrap("issue dev Manager server certificate", server.error()));
  if (auto ok = writePair(*server, certPath, keyPath); !ok) return base::fail(ok.error());
  return server;
}

}  // namespace

base::Result<devPki> devPki::loadOrCreate(const std::string& dataDir) {
  devPki pki;
  pki.caPath_ = base::fsx::joinPath({dataDir, "ca.pem"});
  auto ca = loadOrCreateCA(pki.caPath_, base::fsx::joinPath({dataDir, "ca-key.pem"}), pki.createdCA_);
  if (!ca) return base::fail(ca.error());
  pki.ca_ = std::move(*ca);
  auto server = loadOrIssueServer(pki.ca_, base::fsx::joinPath({dataDir, "server.pem"}),
                                  base::fsx::joinPath({dataDir, "server-key.pem"}), pki.createdCA_);
  if (!server) return base::fail(server.error());
  pki.server_ = std::move(*server);
  return pki;
}

base::Result<issuedCertificate> devPki::issueDeviceCertificate(std::string_view publicKey, const std::string& serverId,
                                                               base::Duration lifetime) const {
  base::certs::CertOptions options;
  options.commonName = serverId;
  options.lifetime = lifetime;
  options.clientAuth = true;
  // Only the device's public key is needed, so its private key stays with the device. The server
  // id becomes the certificate's common name.
  auto pem = base::certs::issueForEd25519PublicKey(ca_, publicKey, options);
  if (!pem) return base::fail(base::Error::wrap("issue device certificate", pem.error()));
  // The expiry is read back from the finished certificate, so the reported time is the one a
  // verifier will see, not a separate sum of now and lifetime.
  auto expiresAt = base::certs::certificateNotAfter(*pem);
  if (!expiresAt) return base::fail(base::Error::wrap("read device certificate expiry", expiresAt.error()));
  return issuedCertificate{std::move(*pem), *expiresAt};
}

}  // namespace devmanager
