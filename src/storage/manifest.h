// A storage pool's manifest as the Manager sends it and as a replica keeps
// it in manifest.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace storage {

inline constexpr size_t kStorageManifestLimit = 2 * 1024 * 1024;

struct StorageManifestObject {
  std::string id;
  std::string name;
  std::string kind;
  std::string digest;      // "sha256:<hex>", the hex alone, or empty for none
  int64_t size_bytes = 0;  // negative: no size check
  std::string content_type;
};

struct StorageManifest {
  std::string pool_id;
  base::Time generated_at;
  std::vector<StorageManifestObject> objects;
  bool objectsNull = true;  // the list was absent or null; written back as null
};

// One JSON value from at most the first kStorageManifestLimit bytes.
base::Result<StorageManifest> decodeStorageManifest(std::string_view bytes);
// Compact, keys in field order, no trailing newline.
std::string encodeStorageManifest(const StorageManifest& manifest);

}  // namespace storage
