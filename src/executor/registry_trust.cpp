#include "executor/registry_trust.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>

#include "base/fsx.h"
#include "base/logger.h"
#include "base/strings.h"
#include "executor/registry_hosts.h"

namespace executor {
namespace {

constexpr std::string_view kCAFileName = "ca.crt";
constexpr std::string_view kStagePrefix = ".ondrel-ca-";
constexpr std::string_view kStageSuffix = ".tmp";
constexpr int kStageAttempts = 10000;

std::string joinHosts(const std::vector<std::string>& hosts) {
  std::string text;
  for (const auto& host : hosts) {
    if (!text.empty()) text += ",";
    text += host;
  }
  return text;
}

// dir/.ondrel-ca-<random>.tmp, created exclusively with mode 0600.
base::Result<base::fsx::TempFile> createStageFile(const std::string& dir) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  for (int attempt = 0; attempt < kStageAttempts; ++attempt) {
    std::string path =
        dir + "/" + std::string(kStagePrefix) + std::to_string(engine() % 10000000000ULL) + std::string(kStageSuffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return base::fsx::TempFile(fd, path);
    if (errno != EEXIST) return base::fail(base::Error::fromErrno(errno, "open", path));
  }
  return base::failf("open {}/{}*{}: too many name collisions", dir, kStagePrefix, kStageSuffix);
}

// A host names one directory right below the trust root, never the root
// itself or its parent, and no name a C string would cut short.
bool usableHostDirectory(std::string_view host) {
  return !host.empty() && host != "." && host != ".." && host.find_first_of("/\\") == std::string_view::npos &&
         !base::hasControlCharacter(host);
}

base::Status installForHost(const std::string& root, const std::string& host, std::string_view ca) {
  std::string dir = base::fsx::joinPath({root, host});
  if (auto made = base::fsx::mkdirAll(dir, 0755); !made) {
    return base::fail(base::Error::wrap("create docker certs.d dir " + dir, made.error()));
  }
  std::string target = base::fsx::joinPath({dir, kCAFileName});
  if (fileContentEquals(target, ca)) return {};
  auto stage = createStageFile(dir);
  if (!stage) return base::fail(base::Error::wrap("stage docker CA for " + host, stage.error()));
  if (auto written = stage->writeAll(ca); !written) {
    return base::fail(base::Error::wrap("write docker CA for " + host, written.error()));
  }
  if (auto mode = stage->chmod(0644); !mode) {
    return base::fail(base::Error::wrap("chmod docker CA for " + host, mode.error()));
  }
  if (auto closed = stage->close(); !closed) {
    return base::fail(base::Error::wrap("close docker CA for " + host, closed.error()));
  }
  if (auto moved = stage->renameTo(target); !moved) {
    return base::fail(base::Error::wrap("install docker CA for " + host, moved.error()));
  }
  return {};
}

}  // namespace

std::string dockerCertsRoot() {
  const char* value = std::getenv(std::string(kDockerCertsRootVariable).c_str());
  std::string_view root = value != nullptr ? base::trimSpace(value) : std::string_view();
  return std::string(root.empty() ? kDefaultDockerCertsRoot : root);
}

bool pemContainsCertificate(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return false;
    bool certificate = std::string_view(name) == "CERTIFICATE";
    bool parses = false;
    if (certificate) {
      const unsigned char* cursor = data;
      X509* parsed = d2i_X509(nullptr, &cursor, length);
      parses = parsed != nullptr;
      X509_free(parsed);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (parses) return true;
  }
}

bool fileContentEquals(const std::string& path, std::string_view content) {
  auto existing = base::fsx::readFile(path);
  return existing && *existing == content;
}

base::Status ensureDockerManagerCATrustForHosts(std::string_view caPath, const std::vector<std::string>& hosts) {
  std::string path(base::trimSpace(caPath));
  if (path.empty() || !path.starts_with('/') || path.find(',') != std::string::npos || hosts.empty()) return {};
  auto ca = base::fsx::readFile(path);
  if (!ca) return base::fail(base::Error::wrap("read Manager CA " + path, ca.error()));
  if (!pemContainsCertificate(*ca)) return base::failf("Manager CA {} does not contain a PEM certificate", path);

  std::string root = dockerCertsRoot();
  std::optional<base::Error> firstFailure;
  bool installed = false;
  for (const auto& entry : hosts) {
    std::string host(base::trimSpace(entry));
    if (!usableHostDirectory(host)) continue;
    auto result = installForHost(root, host, *ca);
    if (result) {
      installed = true;
    } else if (!firstFailure) {
      firstFailure = result.error();
    }
  }
  if (installed) {
    base::log::info("docker manager CA trust installed", {{"hosts", joinHosts(hosts)}, {"ca", path}, {"root", root}});
  }
  if (firstFailure) return base::fail(*firstFailure);
  return {};
}

base::Status ensureDockerManagerCATrust(std::string_view caPath, std::string_view managerURL) {
  return ensureDockerManagerCATrustForHosts(caPath, dockerRegistryHostsForManager(managerURL));
}

}  // namespace executor
