// Addresses and prefixes from the Manager's records: what parses must print
// and parse back to the same value.
#include "base/netip.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  if (auto addr = base::netip::Addr::parse(text)) {
    auto again = base::netip::Addr::parse(addr->toString());
    if (!again || *again != *addr) fuzz::invariantBroken("an address changes through print and parse");
  }
  if (auto prefix = base::netip::Prefix::parse(text)) {
    auto again = base::netip::Prefix::parse(prefix->toString());
    if (!again || *again != *prefix) fuzz::invariantBroken("a prefix changes through print and parse");
  }
  return 0;
}
