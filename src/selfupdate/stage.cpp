/*
 * Turns an upgrade request into a verified executable file in the artifacts directory. Stage first
 * normalizes the URL and digest and lets checkRequest refuse bad input, then looks for a file
 * already staged under the digest, and only then downloads. The download goes to a temporary file,
 * which gets its final name after its SHA-256 matches the signed digest, so a failed attempt puts
 * no partial data under the target name.
 */
#include "selfupdate/stage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/fsx.h"
#include "base/strings.h"
#include "selfupdate/digest.h"
#include "selfupdate/download.h"
#include "selfupdate/signature.h"
#include "selfupdate/source_policy.h"

namespace selfupdate {
namespace {

constexpr size_t kDigestHexLength = 64;
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::string_view kDownloadTempPrefix = ".control-update-";

base::Error invalid(std::string message) { return base::Error(std::move(message), base::ErrorKind::InvalidArgument); }

std::string normalizeDigest(std::string_view digest) {
  std::string text = base::toLowerASCII(base::trimSpace(digest));
  // Lower-casing comes first, so "SHA256:AB..." loses its prefix too.
  if (text.starts_with(kDigestPrefix)) text.erase(0, kDigestPrefix.size());
  return text;
}

// The refusals that need neither network nor disk. Returns the digest bytes.
base::Result<std::string> checkRequest(std::string_view url, std::string_view digestHex, std::string_view signature,
                                       std::string_view keyID, std::string_view trustKey) {
  // 64 hex digits stand for the 32 bytes of a SHA-256, so a shortened digest is refused here.
  if (url.empty() || digestHex.size() != kDigestHexLength) {
    return base::fail(invalid("control update requires source_url and a complete SHA-256 digest"));
  }
  auto digestBytes = base::crypto::hexDecode(digestHex);
  if (!digestBytes) return base::fail(invalid("control update digest is invalid"));
  if (!usesTrustedTransport(url)) {
    return base::fail(invalid("control update source must use HTTPS; loopback or private-network HTTP is allowed"));
  }
  if (base::isBlank(signature) || base::isBlank(keyID)) {
    return base::fail(invalid("control update signature and key_id are required"));
  }
  // The signature covers the digest, not the file, so it can be checked before anything is
  // fetched; the later digest comparison ties the content to it.
  if (auto verified = verifySignature(trustKey, keyID, signature, *digestBytes); !verified) {
    return base::fail(verified.error());
  }
  return digestBytes;
}

// True when `target` already holds the artifact. A readable file with other
// content is removed; an unreadable one is left for the rename to replace.
bool reuseStagedArtifact(const std::string& target, std::string_view digestBytes, uint64_t maxBytes) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return false;
  // Checks the content again on each call, so the name alone is not taken as proof of it.
  auto matches = fileMatchesDigest(target, digestBytes, maxBytes);
  if (!matches) return false;
  if (*matches) return true;
  ::unlink(target.c_str());
  return false;
}

base::Status downloadAndVerify(const base::ContextPtr& ctx, const std::string& url, std::string_view digestBytes,
                               const std::string& caPath, std::string_view serverName, base::fsx::TempFile& file,
                               uint64_t maxBytes) {
  auto transport = downloadTransport(caPath, serverName);
  if (!transport) return base::fail(transport.error());
  auto client = newDownloadClient(std::move(*transport));
  auto sum = downloadArtifact(ctx, client, url, file, maxBytes);
  if (!sum) return base::fail(sum.error());
  // Closed before the comparison, so that an error reported at close also stops the rename.
  if (auto closed = file.close(); !closed) return closed;
  // Views the sum's bytes as text without a copy, to compare raw bytes with raw bytes.
  std::string_view got(reinterpret_cast<const char*>(sum->data()), sum->size());
  if (got != digestBytes) {
    std::string message = fmt::format("control update digest mismatch: got sha256:{}", base::crypto::hexEncode(*sum));
    return base::fail(invalid(std::move(message)));
  }
  return {};
}

}  // namespace

base::Result<std::string> Stage(const base::ContextPtr& ctx, const std::string& artifactsDir,
                                std::string_view sourceURL, std::string_view digest, std::string_view signature,
                                std::string_view keyID, std::string_view trustKey, const std::string& caPath,
                                std::string_view serverName, uint64_t maxArtifactBytes) {
  std::string url(base::trimSpace(sourceURL));
  std::string digestHex = normalizeDigest(digest);
  auto digestBytes = checkRequest(url, digestHex, signature, keyID, trustKey);
  if (!digestBytes) return base::fail(digestBytes.error());

  if (auto made = base::fsx::mkdirAll(artifactsDir, 0700); !made) return base::fail(made.error());
  // digestHex has passed as 64 hex digits by now, so no slash or dot from the request reaches the
  // path, and upper- and lower-case spellings share one file.
  std::string target = base::fsx::joinPath({artifactsDir, digestHex});
  if (reuseStagedArtifact(target, *digestBytes, maxArtifactBytes)) return target;

  // Removes its name on every way out until renamed into place.
  auto file = base::fsx::createTempFile(artifactsDir, kDownloadTempPrefix, 0600);
  if (!file) return base::fail(file.error());
  auto downloaded = downloadAndVerify(ctx, url, *digestBytes, caPath, serverName, *file, maxArtifactBytes);
  if (!downloaded) return base::fail(downloaded.error());
  // Made executable under the temporary name, so the target never appears with the 0600 mode.
  if (::chmod(file->path().c_str(), 0700) != 0) return base::fail(base::Error::fromErrno(errno, "chmod", file->path()));
  // Both names are in the same directory, so a plain rename replaces the target in one step.
  if (auto renamed = file->renameTo(target); !renamed) return base::fail(renamed.error());
  return target;
}

}  // namespace selfupdate
