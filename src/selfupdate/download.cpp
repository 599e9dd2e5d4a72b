#include "selfupdate/download.h"

#include "base/strings.h"
#include "selfupdate/limits.h"
#include "selfupdate/source_policy.h"

namespace selfupdate {
namespace {

// loadCertificatePool wraps a read failure around its cause and reports a
// file without certificates as an invalid argument.
base::Error caFileError(const base::Error& err) {
  if (err.cause() != nullptr) return base::Error::wrap("read control update TLS CA", *err.cause());
  if (err.kind() == base::ErrorKind::InvalidArgument) {
    return base::Error("control update TLS CA file does not contain a PEM certificate",
                       base::ErrorKind::InvalidArgument);
  }
  return err;
}

base::Status requireSuccess(const transport::ResponseHead& head) {
  if (head.status >= 200 && head.status <= 299) return {};
  return base::failf("control update download returned {}", head.status);
}

}  // namespace

base::Result<std::shared_ptr<transport::HttpTransport>> downloadTransport(const std::string& caPath,
                                                                          std::string_view serverName) {
  if (base::isBlank(caPath) && base::isBlank(serverName)) return transport::NewHTTPTransport(transport::TlsOptions{});
  transport::TlsOptions options;
  options.caBundlePath = caPath;
  options.serverName = std::string(base::trimSpace(serverName));
  options.includeSystemRoots = false;
  auto built = transport::NewHTTPTransport(std::move(options));
  if (!built) return base::fail(caFileError(built.error()));
  return built;
}

transport::HttpClient newDownloadClient(std::shared_ptr<transport::HttpTransport> transport) {
  transport::ClientOptions options;
  options.overallTimeout = kDownloadTimeout;
  options.checkRedirect = checkDownloadRedirect;
  options.maxRedirects = kMaxDownloadRedirects;
  return transport::HttpClient(std::move(transport), std::move(options));
}

base::Result<base::crypto::Sha256Digest> downloadArtifact(const base::ContextPtr& ctx,
                                                          const transport::HttpClient& client,
                                                          const std::string& url, base::fsx::TempFile& file,
                                                          uint64_t maxBytes) {
  base::crypto::Sha256 hash;
  uint64_t received = 0;
  auto keep = [&](std::string_view chunk) -> base::Status {
    if (chunk.size() > maxBytes - received) {
      return base::fail(base::Error("control update artifact exceeds 2 GiB", base::ErrorKind::TooLarge));
    }
    received += chunk.size();
    hash.update(chunk);
    return file.writeAll(chunk);
  };
  transport::Request request;
  request.url = url;
  // The status is checked before any body byte reaches the file.
  auto status = client.stream(ctx, request, keep, requireSuccess);
  if (!status) return base::fail(status.error());
  return hash.finish();
}

}  // namespace selfupdate
