// The process-wide locks of storage: one for replica syncs, one for the
// mount ledger and projections. Waiting for either ends when the
// operation's context does.
#pragma once

#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace storage {

base::Result<std::unique_lock<std::timed_mutex>> lockStorageReplicas(const base::ContextPtr& ctx);
base::Result<std::unique_lock<std::timed_mutex>> lockStorageMounts(const base::ContextPtr& ctx);

}  // namespace storage
