// Object files: written whole through a temporary file and a rename, hashed
// in the same pass as they are written or copied, and checked against their
// manifest entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/confined_dir.h"
#include "storage/gateway.h"
#include "storage/manifest.h"
#include "transport/http_types.h"

namespace storage {

// What a pass over an object's bytes saw.
struct objectDigest {
  uint64_t size = 0;
  std::string sha256Hex;  // 64 lowercase hex digits
};

// Feeds an object's bytes, in order, to the sink; an error from the sink
// stops it and is returned unchanged.
using objectSource = std::function<base::Status(const transport::BodySink& sink)>;

// Decides, before an object takes its place, whether what arrived may.
using objectCheck = std::function<base::Status(const objectDigest& seen)>;

// Writes the source to dir/name through ".ondrel-storage-object-*", mode
// 0440, and returns its digest. Any failure, a refusal of `accept`
// included, leaves an earlier file at the target as it was and no
// temporary file.
base::Result<objectDigest> writeProjectedObject(const confinedDir& dir, std::string_view name,
                                                const objectSource& source, uint64_t limit = kStorageObjectLimit,
                                                const objectCheck& accept = {});

// The size and digest checks of a manifest entry against what was seen.
base::Status checkStorageReplicaObject(const objectDigest& seen, const StorageManifestObject& entry);

// Reads dir/name through SHA-256 (at most limit + 1 bytes) and checks it.
base::Status verifyStorageReplicaObject(const confinedDir& dir, std::string_view name,
                                        const StorageManifestObject& entry, uint64_t limit = kStorageObjectLimit);

// Copies R/P/objects/O.blob to targetDir/targetName through
// ".ondrel-storage-replica-*", mode 0440, hashing as it goes.
base::Result<objectDigest> copyLocalStorageReplica(const std::string& nodeRoot, std::string_view pool,
                                                   std::string_view object, const confinedDir& targetDir,
                                                   std::string_view targetName, uint64_t limit = kStorageObjectLimit);

// "<object>.blob"
std::string objectFileName(std::string_view object);

}  // namespace storage
