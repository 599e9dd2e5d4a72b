// The storage mount ledger (every projection this node made, by mount id)
// and the marker each mount directory carries to name its owner.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace storage {

inline constexpr std::string_view kMountMarkerName = ".ondrel-cluster-mount.json";

struct storageMountRecord {
  std::string mount_id;
  std::string pool_id;
  std::string mount_path;
  std::string mode;
  std::string driver;
  // Projected files in manifest order; in the ledger the marker follows last.
  std::vector<std::string> files;
  std::string mounted_at;  // RFC 3339, UTC
};

using storageMountLedger = std::map<std::string, storageMountRecord>;

// A blank path or a missing file is an empty ledger.
base::Result<storageMountLedger> loadStorageMountLedger(const std::string& path);
// Replaced whole: directory 0750, ".storage-mounts-*", mode 0600.
base::Status saveStorageMountLedger(const std::string& path, const storageMountLedger& ledger);

// The marker's content: compact, no trailing newline.
std::string encodeStorageMountRecord(const storageMountRecord& record);
base::Result<storageMountRecord> decodeStorageMountRecord(std::string_view text);

}  // namespace storage
