// The Manager's reply naming the gateways that serve an object directly.
#include "base/strings.h"
#include "fuzz/fuzz_input.h"
#include "storage/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto location = storage::decodeObjectLocation(fuzz::asText(data, size));
  if (!location) return 0;
  if (size == 0) fuzz::invariantBroken("an empty reply decodes as a location");
  // The token becomes a header line and the endpoints request lines.
  if (location->token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    fuzz::invariantBroken("a location token could end its header line");
  }
  for (const auto& endpoint : location->endpoints) {
    if (base::hasControlCharacter(endpoint)) fuzz::invariantBroken("a location endpoint holds a control character");
  }
  return 0;
}
