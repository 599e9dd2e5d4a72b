// Allocations from a sync answer through the decoder and admission: what is
// admitted can never claim another container or cut a C string short.
#include <string_view>

#include "base/strings.h"
#include "executor/admission.h"
#include "executor/records.h"
#include "fuzz/fuzz_input.h"

namespace {

// Decodes the fuzzer's bytes as a sync response and passes each allocation to validateAllocation;
// those accepted go on to checkAdmitted, which reports a broken rule through
// fuzz::invariantBroken. Input that the decoder or admission refuses is a normal outcome and ends
// quietly.
constexpr std::string_view kOwnershipLabels[] = {"ondrel-cluster.managed", "ondrel-cluster.allocation-id",
                                                 "ondrel-cluster.placement-epoch"};

// Docker reads "--label key=value" up to the first "=".
bool setsOwnershipLabel(const std::string& key) {
  // A key of "ondrel-cluster.managed=x" with value "y" would reach Docker as
  // "ondrel-cluster.managed=x=y" and set the reserved label, so only the part before "=" is
  // compared. A key without "=" is compared whole.
  std::string_view name = std::string_view(key).substr(0, key.find('='));
  for (auto reserved : kOwnershipLabels) {
    if (name == reserved) return true;
  }
  return false;
}

void checkAdmitted(const executor::Allocation& allocation) {
  if (base::isBlank(allocation.id)) fuzz::invariantBroken("an allocation with a blank id is admitted");
  // Dereferenced without a check, so call this only for allocations that admission has accepted.
  const auto& spec = *allocation.spec;
  for (const auto& [key, value] : spec.labels) {
    if (setsOwnershipLabel(key)) fuzz::invariantBroken("an admitted spec label sets an ownership label");
    if (base::hasControlCharacter(key) || base::hasControlCharacter(value)) {
      fuzz::invariantBroken("an admitted spec label holds a control character");
    }
  }
  if (base::hasControlCharacter(spec.image) || base::hasControlCharacter(spec.runtime_name) ||
      base::hasControlCharacter(base::trimSpace(spec.network_mode))) {
    fuzz::invariantBroken("an admitted name holds a control character");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto allocations = executor::decodeServerAllocationSyncResponse(fuzz::asText(data, size));
  if (!allocations) return 0;
  for (const auto& allocation : *allocations) {
    // Holds for every decoded allocation, even one that admission then refuses.
    if (base::hasControlCharacter(allocation.id)) fuzz::invariantBroken("an id with a control character is decoded");
    if (executor::validateAllocation(allocation, "")) checkAdmitted(allocation);
  }
  return 0;
}
