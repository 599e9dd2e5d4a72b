/*
 * Builds allocation records for tests: one function fills in a complete running allocation, the
 * other marks such a record for deletion.
 */
#include "executor/testing/allocations.h"

namespace executor::testing {

Allocation ondrelAllocation(const std::string& id, int64_t epoch, const std::string& image) {
  Allocation allocation;
  allocation.id = id;
  allocation.kind = "ondrel";
  allocation.desired_state = "running";
  allocation.placement_epoch = epoch;
  allocation.resources = {1, 64 << 20, 0};
  AllocationSpec spec;
  spec.version = "v1";
  spec.runtime = "docker";
  spec.image = image;
  spec.runtime_name = "ondrel-deploy-" + id;
  spec.entrypoint = "/usr/local/bin/ondrel-node-entrypoint";
  spec.arguments = std::vector<std::string>{"sleep", "3600"};
  allocation.spec = spec;
  return allocation;
}

// Works on its own copy, so the caller's record keeps its desired state; spec and epoch carry over
// unchanged.
Allocation deleted(Allocation allocation) {
  allocation.desired_state = "deleted";
  return allocation;
}

}  // namespace executor::testing
