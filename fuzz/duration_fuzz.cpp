// Durations in Go's text form: what parses must print and parse back to the
// same value.
#include "base/timeutil.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = base::parseDuration(fuzz::asText(data, size));
  if (!parsed) return 0;
  std::string printed = base::formatDuration(*parsed);
  auto again = base::parseDuration(printed);
  if (!again || *again != *parsed) fuzz::invariantBroken("a duration does not survive print and parse");
  return 0;
}
