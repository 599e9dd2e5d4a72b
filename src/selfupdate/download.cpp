/*
 * Prepares the HTTP client for artifact downloads and copies a response body to a temp file,
 * hashing it in the same pass. The transport from downloadTransport goes into newDownloadClient,
 * and that client into downloadArtifact. The digest returned describes the bytes received;
 * comparing it with an expected value is left to the caller.
 */
#include "selfupdate/download.h"

#include "base/strings.h"
#include "transport/download.h"
#include "selfupdate/limits.h"
#include "selfupdate/source_policy.h"

namespace selfupdate {
namespace {

// loadCertificatePool wraps a read failure around its cause and reports a
// file without certificates as an invalid argument.
base::Error caFileError(const base::Error& err) {
  // Rewraps the cause itself, so this text replaces the outer message instead of stacking on it.
  if (err.cause() != nullptr) return base::Error::wrap("read control update TLS CA", *err.cause());
  if (err.kind() == base::ErrorKind::InvalidArgument) {
    return base::Error("control update TLS CA file does not contain a PEM certificate",
                       base::ErrorKind::InvalidArgument);
  }
  // An error of another kind without a cause passes through unchanged.
  return err;
}

base::Status requireSuccess(const transport::ResponseHead& head) {
  // The range is inclusive: 200 and 299 pass, while 304 or 404 fails with the number in the
  // message.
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
  transport::Download download;
  download.request.url = url;
  download.maxBytes = maxBytes;
  // The text is fixed, so it fits a caller that passes kMaxArtifactBytes as maxBytes.
  download.tooLarge = base::Error("control update artifact exceeds 2 GiB", base::ErrorKind::TooLarge);
  download.acceptHead = requireSuccess;  // checked before any body byte reaches the file
  // The hash is captured by reference and finished below, once DownloadTo has succeeded.
  download.onChunk = [&hash](std::string_view chunk) { hash.update(chunk); };
  auto written = transport::DownloadTo(ctx, client, download, [&file](std::string_view chunk) {
    return file.writeAll(chunk);
  });
  // Chunks written before a failure are not undone here, so after an error the file's content must
  // not be used.
  if (!written) return base::fail(written.error());
  return hash.finish();
}

}  // namespace selfupdate
