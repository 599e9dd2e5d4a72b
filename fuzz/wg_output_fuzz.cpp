// Output of `wg show` and `ip` as the network agent reads it.
#include "fuzz/fuzz_input.h"
#include "networkagent/wg_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  (void)networkagent::ParseLatestHandshakes(text);
  (void)networkagent::ParsePeerEndpoints(text);
  (void)networkagent::parseInterfaceAddresses(text);
  return 0;
}
