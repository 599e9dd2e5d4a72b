/*
 * Serves the directories under a root as storage pools, with regular files as their objects. Each
 * request walks the pool's directory anew, so files added or removed show up without a restart.
 * Manifest, content and location all build on that listing and turn its errors into the same HTTP
 * statuses. The only state kept between requests is a cache of file digests, guarded by a mutex
 * because hashing large files is slow.
 */
#include "dev-manager/storage_pools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/json_writer.h"
#include "storage/replica_id.h"
#include "storage/storagecap.h"

namespace devmanager {
namespace {

namespace fs = std::filesystem;

// A bound on memory: the cache is emptied as a whole when it reaches this many paths.
constexpr size_t kDigestCacheLimit = 100000;
constexpr std::string_view kTokenExtra = "ondrel-dev-manager";

bool hidden(const fs::path& path) { return path.filename().native().starts_with('.'); }

// Nanoseconds are kept so that two writes within the same second can be told apart where the file
// system records them. Widening comes before the multiplication to avoid overflow in a narrower
// type.
int64_t modifiedNanos(const struct stat& info) {
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Reads in blocks of 64 KiB, so memory use does not grow with the file. An empty file gets the
// digest of no data.
base::Result<std::string> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno, "open", path));
  base::crypto::Sha256 hash;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any data came; this is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::fail(base::Error::fromErrno(err, "read", path));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return "sha256:" + base::crypto::hexEncode(hash.finish());
}

// digests[i] belongs to objects[i], so both lists must have the same length and order.
std::string manifestBody(std::string_view pool, const base::Time& now, const std::vector<poolObject>& objects,
                         const std::vector<std::string>& digests) {
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.field("pool_id", pool);
  w.field("generated_at", now);
  w.key("objects");
  w.beginArray();
  for (size_t i = 0; i < objects.size(); ++i) {
    w.beginObject();
    w.field("id", objects[i].id);
    w.field("name", objects[i].name);
    w.field("kind", "file");
    w.field("digest", digests[i]);
    w.field("size_bytes", objects[i].size);
    w.field("content_type", "application/octet-stream");
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

std::string gatewayObjectURL(std::string_view base, std::string_view pool, std::string_view object) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/v1/storage/" + std::string(pool) + "/object/" + std::string(object);
}

httpReply lookupFailure(const base::Error& err) {
  if (err.is(base::ErrorKind::InvalidArgument)) return errorReply(400, err.message());
  if (base::isNotFound(err)) return errorReply(404, err.message());
  return errorReply(500, err.message());
}

}  // namespace

// A name that is a valid id already is used unchanged. Others get "o-" and the first 16 bytes of
// their SHA-256 as 32 hex digits, 34 characters in all. The id depends on the name alone, so it
// survives restarts and changes of content.
std::string poolObjectId(std::string_view name) {
  if (storage::validStorageReplicaID(name)) return std::string(name);
  auto digest = base::crypto::sha256(name);
  return "o-" + base::crypto::hexEncode(std::span<const uint8_t>(digest.data(), 16));
}

base::Result<std::vector<poolObject>> storagePools::objects(std::string_view pool) const {
  // Checked before the id becomes part of a path.
  if (!storage::validStorageReplicaID(pool)) {
    return base::fail(base::Error("storage pool id " + base::quote(pool) + " is invalid", base::ErrorKind::InvalidArgument));
  }
  fs::path dir = fs::path(root_) / std::string(pool);
  struct stat dirInfo {};
  if (::stat(dir.c_str(), &dirInfo) != 0 || !S_ISDIR(dirInfo.st_mode)) {
    return base::fail(base::Error("storage pool " + base::quote(pool) + " was not found", base::ErrorKind::NotFound));
  }
  std::vector<poolObject> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // An error ends the loop and is reported after it. Reaching the limit also ends the walk, but
  // without an error; which files are in the list then depends on directory order, since sorting
  // comes later.
  for (; !ec && it != fs::recursive_directory_iterator() && found.size() < kPoolObjectLimit; it.increment(ec)) {
    const fs::path& path = it->path();
    if (hidden(path)) {
      // Keeps the walk out of a hidden directory, so nothing below it is listed either.
      it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    // Symbolic links are not followed: a pool serves only what lies inside it.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Relative to the pool with forward slashes: a/b.bin inside the pool directory is named
    // "a/b.bin".
    std::string name = path.lexically_relative(dir).generic_string();
    // Braced initializers run left to right, so the id is computed before the name is moved away.
    found.push_back(poolObject{poolObjectId(name), std::move(name), path.string(), static_cast<int64_t>(info.st_size)});
  }
  if (ec) return base::fail(base::Error::wrap("list storage pool " + base::quote(pool), base::Error(ec.message())));
  // Directory order is unspecified; sorting by name gives the same order for the same set of
  // files.
  std::sort(found.begin(), found.end(), [](const poolObject& a, const poolObject& b) { return a.name < b.name; });
  return found;
}

// Compares ids against a fresh listing and never builds a path from the requested id, so only
// listed files can be found. The cost is a walk of the whole pool per lookup.
base::Result<poolObject> storagePools::find(std::string_view pool, std::string_view object) const {
  auto all = objects(pool);
  if (!all) return base::fail(all.error());
  for (auto& candidate : *all) {
    if (candidate.id == object) return std::move(candidate);
  }
  return base::fail(base::Error("storage object " + base::quote(object) + " was not found in pool " + base::quote(pool),
                                base::ErrorKind::NotFound));
}

base::Result<std::string> storagePools::digestOf(const poolObject& object) const {
  struct stat info {};
  if (::stat(object.path.c_str(), &info) != 0) return base::fail(base::Error::fromErrno(errno, "stat", object.path));
  {
    std::lock_guard lock(digestsMutex_);
    auto it = digests_.find(object.path);
    // A cached digest counts only while size, modification time and inode all match. The inode
    // catches a file replaced by another of the same size and time.
    if (it != digests_.end() && it->second.size == info.st_size && it->second.modifiedNanos == modifiedNanos(info) &&
        it->second.inode == info.st_ino) {
      return it->second.digest;
    }
  }
  // Hashing happens outside the lock; two requests may hash the same file.
  auto digest = hashFile(object.path);
  if (!digest) return digest;
  std::lock_guard lock(digestsMutex_);
  if (digests_.size() >= kDigestCacheLimit) digests_.clear();
  // Stores the file facts taken before hashing. If the file changes meanwhile, the next stat
  // should differ from them and lead to a new hash.
  digests_[object.path] = cachedDigest{info.st_size, modifiedNanos(info), info.st_ino, *digest};
  return digest;
}

// All or nothing: one file that cannot be hashed, for instance because it vanished after the
// listing, makes the whole manifest a 500.
httpReply storagePools::manifest(std::string_view pool, const base::Time& now) const {
  auto all = objects(pool);
  if (!all) return lookupFailure(all.error());
  std::vector<std::string> digests;
  digests.reserve(all->size());
  for (const auto& object : *all) {
    auto digest = digestOf(object);
    if (!digest) return errorReply(500, digest.error().message());
    digests.push_back(std::move(*digest));
  }
  return jsonReply(200, manifestBody(pool, now, *all, digests));
}

// The reply carries the file's path instead of its bytes, so no content is loaded here.
httpReply storagePools::content(std::string_view pool, std::string_view object) const {
  auto found = find(pool, object);
  if (!found) return lookupFailure(found.error());
  httpReply reply;
  reply.contentType = "application/octet-stream";
  reply.filePath = found->path;
  return reply;
}

// Tells a device where to fetch an object directly from the gateways, with a token minted for GET
// on this one object. The object is looked up first, so an unknown one is reported as such even
// when no gateway is set up.
httpReply storagePools::location(std::string_view pool, std::string_view object, const base::Time& now) const {
  auto found = find(pool, object);
  if (!found) return lookupFailure(found.error());
  if (gateways_.endpoints.empty() || base::isBlank(gateways_.key)) {
    return errorReply(404, "no storage node gateway is configured");
  }
  // Fractions of a second are cut off. The token and the expires_at field use the same value, so
  // they agree.
  auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(gateways_.tokenLifetime);
  base::Time expiresAt{now.unixSeconds + lifetime.count(), 0, 0};
  auto token = storagecap::Mint(gateways_.key, "GET", pool, found->id, kTokenExtra, expiresAt);
  if (!token) return errorReply(500, token.error().message());

  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.field("object_id", found->id);
  w.field("pool_id", pool);
  w.field("server_id", "");
  w.key("endpoints");
  w.beginArray();
  // One URL per gateway, in the configured order; the single token below goes with all of them.
  for (const auto& endpoint : gateways_.endpoints) w.string(gatewayObjectURL(endpoint, pool, found->id));
  w.endArray();
  w.field("token", *token);
  w.field("expires_at", expiresAt);
  w.field("proxy_url", "");
  w.endObject();
  return jsonReply(200, std::move(out));
}

}  // namespace devmanager
