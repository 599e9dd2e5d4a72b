// What the storage operations need from the agent's settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/gateway.h"

namespace storage {

struct storageSettings {
  bool storageNode = false;
  std::string nodeRoot;   // replicas live in <root>/<pool>
  std::string statePath;  // the storage mount ledger
  // Mount paths must lie in one of these; tests point them at a temporary
  // directory.
  std::vector<std::string> managedMountRoots = {"/mnt", "/var/lib/ondrel-cluster/mounts"};
  uint64_t objectLimit = kStorageObjectLimit;
  // The largest mount marker written or read. Many objects under a long
  // mount path pass 2 MiB; no marker may pass what is read back.
  size_t mountMarkerLimit = 64 << 20;
  // Test seam: runs between the two renames of a replica activation, where
  // a gateway request may recreate the live directory.
  std::function<void()> betweenActivationRenames;
};

}  // namespace storage
