// The storage server operations: "storage.sync", "storage.mount" and
// "storage.unmount", validated here and routed to replica sync or
// projection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "operations/records.h"
#include "storage/settings.h"
#include "storage/transfer.h"

namespace storage {

// The payload of "storage.mount" and "storage.unmount", trimmed, with a
// cleaned mount path and the driver defaulted.
struct storageMountRequest {
  std::string mount_id;
  std::string pool_id;
  std::string backend;
  std::string mount_path;
  std::string mode;
  std::string driver;
};

// The answer as compact JSON text.
base::Result<std::string> runStorageOperation(const base::ContextPtr& ctx, const storageSettings& settings,
                                              const managerAccess& access,
                                              const operations::ServerOperationRequest& request);

// Absolute, clean, free of control characters, and below one of the
// managed roots (whole components: /mntx is not below /mnt; a root itself
// is refused).
bool validManagedStoragePath(std::string_view path, const std::vector<std::string>& managedRoots);
bool validManagedStoragePath(std::string_view path);

}  // namespace storage
