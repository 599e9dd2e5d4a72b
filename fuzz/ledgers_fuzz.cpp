// The allocation and network ledgers, read from disk as the agent reads
// them: whatever loads must save and load back the same.
#include "executor/ledger.h"
#include "fuzz/fuzz_input.h"
#include "networkagent/ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::writeScratchFile(fuzz::asText(data, size));
  if (auto allocations = executor::loadAllocationLedger(path)) {
    std::string encoded = executor::encodeAllocationLedger(*allocations);
    fuzz::writeScratchFile(encoded);
    auto again = executor::loadAllocationLedger(path);
    if (!again || executor::encodeAllocationLedger(*again) != encoded) {
      fuzz::invariantBroken("an allocation ledger changes through save and load");
    }
    fuzz::writeScratchFile(fuzz::asText(data, size));
  }
  (void)networkagent::loadLedger(path);
  return 0;
}
