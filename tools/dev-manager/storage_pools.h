// Storage pools served from plain files: every regular file below
// DATA/storage-pools/<pool>/ is an object of that pool. Manifests list them
// with their SHA-256 digests; contents are streamed from the files; object
// locations point at the storage node gateways given on the command line,
// with a capability token minted under the gateway key.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "dev-manager/http_types.h"

namespace devmanager {

struct storageGateways {
  std::vector<std::string> endpoints;  // gateway base URLs, "http://127.0.0.1:18480"
  std::string key;                     // the gateway key tokens are minted under
  base::Duration tokenLifetime = std::chrono::minutes(10);
};

struct poolObject {
  std::string id;    // the name itself when it is a valid identifier, else derived from it
  std::string name;  // path relative to the pool directory, "/"-separated
  std::string path;  // the file
  int64_t size = 0;
};

// Objects beyond this many are left out of a pool.
inline constexpr size_t kPoolObjectLimit = 10000;

class storagePools {
 public:
  storagePools(std::string root, storageGateways gateways) : root_(std::move(root)), gateways_(std::move(gateways)) {}

  // The pool's objects ordered by name. NotFound when the pool has no
  // directory, InvalidArgument for an id that cannot name one.
  base::Result<std::vector<poolObject>> objects(std::string_view pool) const;

  httpReply manifest(std::string_view pool, const base::Time& now) const;
  httpReply content(std::string_view pool, std::string_view object) const;
  httpReply location(std::string_view pool, std::string_view object, const base::Time& now) const;

 private:
  struct cachedDigest {
    int64_t size;
    int64_t modifiedNanos;
    ino_t inode;
    std::string digest;
  };

  base::Result<poolObject> find(std::string_view pool, std::string_view object) const;
  // "sha256:<hex>", remembered while size, mtime and inode stay the same.
  base::Result<std::string> digestOf(const poolObject& object) const;

  std::string root_;
  storageGateways gateways_;
  mutable std::mutex digestsMutex_;
  mutable std::map<std::string, cachedDigest> digests_;  // by file path
};

// The object id of a relative name.
std::string poolObjectId(std::string_view name);

}  // namespace devmanager
