// Which allocations this server agrees to run: two kinds, each tied to a
// container-name prefix and fixed entry points, with bounded sizes, a closed
// label and volume namespace, and ports only on private addresses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "executor/records.h"

namespace executor {

// Nothing when admitted, else an error holding exactly one refusal message.
// Reads only the file status of the configured Manager CA.
base::Status validateAllocation(const Allocation& allocation, const std::string& tlsCA);

// A blank id can own no container: it is refused for every action.
base::Status validateAllocationID(std::string_view id);

}  // namespace executor
