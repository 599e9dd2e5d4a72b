// An admitted allocation of kind "ondrel" for the executor's tests.
#pragma once

#include <cstdint>
#include <string>

#include "executor/records.h"

namespace executor::testing {

// Runtime name "ondrel-deploy-<id>", running "sleep 3600" from `image`.
Allocation ondrelAllocation(const std::string& id, int64_t epoch, const std::string& image = "registry.example/app:1");

Allocation deleted(Allocation allocation);

}  // namespace executor::testing
