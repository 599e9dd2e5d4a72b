#include "storage/replica_lock.h"

#include <chrono>

namespace storage {
namespace {

using namespace std::chrono_literals;

std::timed_mutex storageReplicaLock;
std::timed_mutex storageMountLock;

// Polls so that a cancelled operation stops waiting; a sync may hold the
// lock for a long time.
base::Result<std::unique_lock<std::timed_mutex>> acquire(std::timed_mutex& mutex, const base::ContextPtr& ctx) {
  std::unique_lock lock(mutex, std::defer_lock);
  while (!lock.try_lock_for(100ms)) {
    if (ctx->done()) return base::fail(ctx->errOrCancelled());
  }
  return lock;
}

}  // namespace

base::Result<std::unique_lock<std::timed_mutex>> lockStorageReplicas(const base::ContextPtr& ctx) {
  return acquire(storageReplicaLock, ctx);
}

base::Result<std::unique_lock<std::timed_mutex>> lockStorageMounts(const base::ContextPtr& ctx) {
  return acquire(storageMountLock, ctx);
}

}  // namespace storage
