// Replicas of whole storage pools under the node root:
//   R/P/manifest.json, R/P/objects/<O>.blob
// A sync builds the new replica in W/staging-P-<nanoseconds> and swaps it in
// with two renames (R/P -> W/previous-P, staging -> R/P), undoing the first
// when the second fails. W is the agent's working directory R/.ondrel+sync:
// "+" is no identifier character, so W never meets a pool's directory.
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

inline constexpr std::string_view kReplicaWorkDir = ".ondrel+sync";

// Removes the staging directories interrupted syncs left, of any pool, and
// puts a previous replica back at R/P when an interrupted activation left no
// R/P; the first call after an upgrade does the same, once, for what older
// agents left beside the pools, where it is provably theirs. Called under
// the replica lock before a sync touches anything.
base::Status recoverInterruptedActivation(const std::string& nodeRoot);

}  // namespace storage
