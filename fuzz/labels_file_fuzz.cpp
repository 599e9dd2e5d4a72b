// The labels file, read from disk as the agent reads it, merged with flags.
#include "agent/facts.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::writeScratchFile(fuzz::asText(data, size));
  (void)agent::loadLabels(path, {"zone=a"});
  return 0;
}
