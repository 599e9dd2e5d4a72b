/*
 * Keeps one process-wide tuning under a mutex: readers get a copy, and each scope restores what it
 * replaced, so nested scopes must end in reverse order.
 */
#include "storage/internal/server_tuning.h"

#include <mutex>
#include <utility>

namespace storage::internal {
namespace {

std::mutex tuningMutex;
serverTuning tuningInForce;

}  // namespace

serverTuning currentServerTuning() {
  std::lock_guard lock(tuningMutex);
  return tuningInForce;
}

scopedServerTuning::scopedServerTuning(serverTuning tuning) {
  std::lock_guard lock(tuningMutex);
  previous_ = std::exchange(tuningInForce, tuning);
}

scopedServerTuning::~scopedServerTuning() {
  std::lock_guard lock(tuningMutex);
  tuningInForce = previous_;
}

}  // namespace storage::internal
