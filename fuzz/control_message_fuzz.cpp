// Control channel messages from the Manager, operations included: whatever
// decodes must encode to a message that decodes and encodes the same way.
#include "control/messages.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = control::decodeServerControlMessage(fuzz::asText(data, size));
  if (!message) return 0;
  std::string encoded = control::encodeServerControlMessage(*message);
  auto again = control::decodeServerControlMessage(encoded);
  if (!again) fuzz::invariantBroken("an encoded control message does not decode");
  if (control::encodeServerControlMessage(*again) != encoded) {
    fuzz::invariantBroken("a control message changes through encode and decode");
  }
  return 0;
}
