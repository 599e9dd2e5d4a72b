// Replicas of whole storage pools under the node root:
//   R/P/manifest.json, R/P/objects/<O>.blob
// A sync builds the new replica in R/.sync-P-<nanoseconds> and swaps it in
// with two renames (R/P -> R/P.previous, staging -> R/P), undoing the first
// when the second fails.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "storage/manifest.h"
#include "storage/settings.h"
#include "storage/transfer.h"

namespace storage {

// The "storage.sync" answer as compact JSON text.
base::Result<std::string> syncStorageReplica(const base::ContextPtr& ctx, const storageSettings& settings,
                                             const managerAccess& access, std::string_view payload);

// The manifest of the live replica of a pool, checked to belong to it and
// to name only valid object ids.
base::Result<StorageManifest> loadLocalStorageReplica(const std::string& nodeRoot, std::string_view pool);

// Removes the staging directories an interrupted sync left and puts back
// R/P.previous when an interrupted activation left no R/P. Called under
// the replica lock before a sync touches anything.
void recoverInterruptedActivation(const std::string& nodeRoot, std::string_view pool);

}  // namespace storage
