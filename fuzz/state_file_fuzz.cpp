// The state file: whatever decodes must encode to a file that decodes to
// the same state.
#include "agent/state.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = agent::decodeState(fuzz::asText(data, size));
  if (!state) return 0;
  std::string encoded = agent::encodeState(*state);
  auto again = agent::decodeState(encoded);
  if (!again) fuzz::invariantBroken("an encoded state does not decode");
  if (agent::encodeState(*again) != encoded) fuzz::invariantBroken("a state changes through encode and decode");
  return 0;
}
