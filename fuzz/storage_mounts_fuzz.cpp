// The storage mount ledger read from disk, and the marker a mount directory
// carries: a marker that decodes must encode and decode back the same.
#include "fuzz/fuzz_input.h"
#include "storage/mount_ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  if (auto record = storage::decodeStorageMountRecord(text)) {
    std::string encoded = storage::encodeStorageMountRecord(*record);
    auto again = storage::decodeStorageMountRecord(encoded);
    if (!again || storage::encodeStorageMountRecord(*again) != encoded) {
      fuzz::invariantBroken("a mount marker changes through encode and decode");
    }
  }
  (void)storage::loadStorageMountLedger(fuzz::writeScratchFile(text));
  return 0;
}
