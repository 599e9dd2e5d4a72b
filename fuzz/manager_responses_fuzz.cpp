// Records in the Manager's responses: the allocation and network sync
// bodies, and the enrollment response.
#include "agent/enrollment.h"
#include "base/json_writer.h"
#include "executor/records.h"
#include "fuzz/fuzz_input.h"
#include "networkagent/records.h"

// Gives the same bytes to three independent decoders, so a body that one rejects still reaches the
// others. Whatever decodes is pushed on through the encoders and derived-value helpers, whose
// results are dropped: the target looks for crashes there, not for wrong output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::asText(data, size);
  (void)agent::decodeEnrollResponse(body);
  if (auto allocations = executor::decodeServerAllocationSyncResponse(body)) {
    for (const auto& allocation : *allocations) {
      std::string encoded;
      base::json::Writer writer(encoded);
      // The spec is optional, so an allocation without one writes nothing.
      if (allocation.spec) executor::writeAllocationSpec(writer, *allocation.spec);
    }
  }
  if (auto networks = networkagent::decodeSyncResponse(body)) {
    for (const auto& network : *networks) {
      (void)networkagent::encodeNetworkDesired(network);
      (void)networkagent::desiredCIDRs(network);
      (void)networkagent::desiredAddresses(network);
    }
  }
  return 0;
}
