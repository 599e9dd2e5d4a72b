// Storage pool manifests (the Manager's and a replica's manifest.json):
// whatever decodes must encode and decode back to the same manifest.
#include "fuzz/fuzz_input.h"
#include "storage/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = storage::decodeStorageManifest(fuzz::asText(data, size));
  if (!manifest) return 0;
  std::string encoded = storage::encodeStorageManifest(*manifest);
  auto again = storage::decodeStorageManifest(encoded);
  if (!again) fuzz::invariantBroken("an encoded manifest does not decode");
  if (storage::encodeStorageManifest(*again) != encoded) fuzz::invariantBroken("a manifest changes through encode");
  return 0;
}
