// RFC 3339 times: what parses must print and parse back to the same instant.
#include "base/timeutil.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = base::parseRFC3339(fuzz::asText(data, size));
  if (!parsed) return 0;
  auto again = base::parseRFC3339(base::formatRFC3339Nano(*parsed));
  if (!again) fuzz::invariantBroken("a printed time does not parse");
  if (!again->equal(*parsed) || again->offsetSeconds != parsed->offsetSeconds) {
    fuzz::invariantBroken("a time moves through print and parse");
  }
  (void)base::formatRFC3339Millis(*parsed);
  return 0;
}
