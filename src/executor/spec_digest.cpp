/*
 * Encodes the spec as JSON in memory and hashes those bytes, so equal encodings give equal
 * digests.
 */
#include "executor/spec_digest.h"

#include "base/crypto.h"

namespace executor {

std::string allocationSpecDigest(const AllocationSpec& spec) {
  std::string encoded;
  base::json::Writer writer(encoded);
  writeAllocationSpec(writer, spec);
  return base::crypto::hexEncode(base::crypto::sha256(encoded));
}

}  // namespace executor
