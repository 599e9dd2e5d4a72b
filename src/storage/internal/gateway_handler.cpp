/*
 * Turns one request into a reply, with an open file attached when a GET succeeds. serve checks the
 * target, the prefix, the object path and then authorisation, and touches the disk only after all
 * four, so a refused request creates no directory. The key opens reads and writes, while a token
 * opens GET and HEAD alone. needsBody applies the same path and key tests beforehand, which lets a
 * connection decide where a request is served before it calls serve. No member changes after
 * create, so requests share nothing but the files.
 */
#include "storage/internal/gateway_handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/fsx.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "storage/gateway_path.h"
#include "storage/internal/request_target.h"
#include "storage/storagecap.h"
#include "storage/storageplane.h"

namespace storage::internal {
namespace {

constexpr std::string_view kAuthorizationFailed = "storage gateway authorization failed";
constexpr mode_t kObjectsDirMode = 0750;

// The reply Go's own server and mux give: plain text with a final newline.
gatewayReply plainTextReply(unsigned status, std::string_view text) {
  gatewayReply reply;
  reply.status = status;
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.body = std::string(text) + "\n";
  return reply;
}

gatewayReply errorReply(unsigned status, std::string_view message) {
  gatewayReply reply;
  writeStorageGatewayError(reply, status, message);
  return reply;
}

// Opening the object first spares a lookup of its directory on every hit:
// an object that opens proves the directory exists, which is all making it
// would have done. Only a miss makes the directory (or fails to) first.
gatewayReply readObject(const std::string& objectsDir, const std::string& objectPath, bool withBody) {
  // O_CLOEXEC keeps the descriptor out of any program the process starts.
  fileHandle file(::open(objectPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    if (auto made = base::fsx::mkdirAll(objectsDir, kObjectsDirMode); !made) {
      return errorReply(500, made.error().message());
    }
    file = fileHandle(::open(objectPath.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!file.valid()) {
    // errno still belongs to the second open: an invalid fileHandle closes nothing when it is
    // replaced or destroyed, so no call comes between.
    if (errno == ENOENT) return errorReply(404, "storage object was not found");
    return errorReply(500, base::Error::fromErrno(errno, "open", objectPath).message());
  }
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) {
    return errorReply(500, base::Error::fromErrno(errno, "stat", objectPath).message());
  }
  gatewayReply reply;
  reply.contentLength = static_cast<uint64_t>(info.st_size);
  // HEAD announces the same length as GET but leaves the file behind, and its descriptor closes on
  // return. A 5000-byte object gives contentLength 5000 both ways.
  if (withBody) reply.file = std::move(file);
  return reply;
}

// An object that is already gone counts as deleted, so repeating a DELETE gives 204 again.
gatewayReply deleteObject(const std::string& objectPath) {
  // remove(3) also takes an empty directory, as Go's os.Remove does.
  if (std::remove(objectPath.c_str()) != 0 && errno != ENOENT) {
    return errorReply(500, base::Error::fromErrno(errno, "remove", objectPath).message());
  }
  gatewayReply reply;
  reply.status = 204;
  return reply;
}

}  // namespace

base::Result<storageGatewayHandler> storageGatewayHandler::create(std::string key, std::string_view nodeRoot,
                                                                  uint64_t objectLimit) {
  std::string root = base::fsx::cleanPath(base::trimSpace(nodeRoot));
  // Tested after cleaning, so a longer spelling that cleans down to "/" is refused as well.
  if (!root.starts_with('/') || root == "/") {
    return base::failf("storage gateway root must be an absolute non-root path");
  }
  return storageGatewayHandler(std::move(key), std::move(root), objectLimit);
}

bool storageGatewayHandler::tokenAllows(const gatewayRequest& request, std::string_view rawQuery, std::string_view pool,
                                        std::string_view object) const {
  std::string token(base::trimSpace(request.tokenHeader));
  // The query parameter counts only when the header is empty after trimming; a bad header token is
  // not retried with the query's.
  if (token.empty()) token = base::trimSpace(firstQueryValue(rawQuery, "storage_token"));
  if (token.empty()) return false;
  if (request.method != "GET" && request.method != "HEAD") return false;
  // The method, pool, object and current time all go into the check, so it concerns this one
  // request and not the token alone.
  return storagecap::Verify(key_, token, request.method, pool, object, base::Time::nowUTC()).has_value();
}

// Must hold for every PUT that serve would store. The event loop serves the rest with a body that
// ends at once, so a PUT wrongly answered false here would replace its object with an empty one.
bool storageGatewayHandler::needsBody(const gatewayRequest& request) const {
  if (request.method != "PUT" || !storageplane::KeyMatches(key_, request.keyHeader)) return false;
  auto target = parseRequestTarget(request.target);
  return target && target->path.starts_with(storage::kStorageGatewayPrefix) && storageGatewayPath(target->path);
}

gatewayReply storageGatewayHandler::serve(gatewayRequest& request) const {
  auto target = parseRequestTarget(request.target);
  if (!target) return protocolErrorReply(400, "400 Bad Request");
  if (!target->path.starts_with(storage::kStorageGatewayPrefix)) return plainTextReply(404, "404 page not found");

  const auto name = storageGatewayPath(target->path);
  if (!name) return errorReply(400, "storage gateway path is invalid");

  const bool keyAuthorised = storageplane::KeyMatches(key_, request.keyHeader);
  if (!keyAuthorised && !tokenAllows(request, target->rawQuery, name->pool, name->object)) {
    return errorReply(401, kAuthorizationFailed);
  }

  const std::string objectsDir = base::fsx::joinPath({root_, name->pool, "objects"});
  // Root "/srv/node", pool "p" and object "o" give "/srv/node/p/objects/o.blob".
  const std::string objectPath = objectsDir + "/" + name->object + ".blob";
  if (request.method == "GET" || request.method == "HEAD") {
    // Reads leave before the mkdirAll below, since readObject makes the directory itself on a
    // miss.
    return readObject(objectsDir, objectPath, request.method == "GET");
  }
  // The upload's temporary file is created in this directory, so it must exist before the body is
  // received.
  if (auto made = base::fsx::mkdirAll(objectsDir, kObjectsDirMode); !made) {
    return errorReply(500, made.error().message());
  }
  if (request.method == "PUT") {
    // tokenAllows already refuses PUT and DELETE; testing the key again keeps writes closed to
    // tokens even if that rule is loosened.
    if (!keyAuthorised) return errorReply(401, kAuthorizationFailed);
    gatewayReply reply;
    if (auto stored = receiveStorageGatewayObject(reply, request.body, objectPath, objectLimit_); !stored) {
      writeStorageGatewayError(reply, 400, stored.error().message());
    }
    return reply;
  }
  if (request.method == "DELETE") {
    if (!keyAuthorised) return errorReply(401, kAuthorizationFailed);
    return deleteObject(objectPath);
  }
  gatewayReply reply;
  reply.status = 405;
  reply.setHeader("Allow", "GET,HEAD,PUT,DELETE");
  return reply;
}

void writeStorageGatewayError(gatewayReply& reply, unsigned status, std::string_view message) {
  // Content-Type marks a reply as begun. The upload sets it only after its rename, so a failed
  // upload still gets its error written here.
  if (reply.hasHeader("Content-Type")) return;
  reply.setHeader("Content-Type", "application/json");
  reply.status = status;
  reply.body.clear();
  base::json::Writer writer(reply.body);
  writer.beginObject();
  writer.field("error", message);
  writer.endObject();
  reply.body.push_back('\n');
}

}  // namespace storage::internal
