// Read-only projections of a pool into a managed mount directory: each
// object at the relative path of its manifest "name", copied from the local
// replica where it can be and downloaded where it cannot, recorded in the
// mount ledger and owned through the marker in the directory.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "storage/mount_ledger.h"
#include "storage/operation.h"
#include "storage/settings.h"
#include "storage/transfer.h"

namespace storage {

base::Result<std::string> projectStorageMount(const base::ContextPtr& ctx, const storageSettings& settings,
                                              const managerAccess& access, const storageMountRequest& request);
base::Result<std::string> unprojectStorageMount(const base::ContextPtr& ctx, const storageSettings& settings,
                                                const storageMountRequest& request);

// The cleaned relative path of a manifest name, refused when it would not
// name a file inside the mount path.
base::Result<std::string> safeProjectedName(std::string_view name);
base::Status ensureProjectedPath(std::string_view mountPath, std::string_view target);

// Removes the recorded files and the marker; directories stay. Refused when
// the marker names another projection.
base::Status removeStorageMountRecord(const storageMountRecord& record, const storageSettings& settings);

}  // namespace storage
