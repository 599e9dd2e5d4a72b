// The Manager's reply naming the gateways that serve an object directly.
#include "fuzz/fuzz_input.h"
#include "storage/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto location = storage::decodeObjectLocation(fuzz::asText(data, size));
  if (location && size == 0) fuzz::invariantBroken("an empty reply decodes as a location");
  return 0;
}
