// Byte comparison whose running time does not depend on where the inputs
// differ, for secrets an attacker may probe byte by byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace storage::internal {

// Both inputs must have the same length. Every byte pair is visited and the
// accumulator is tested once at the end.
inline bool constantTimeBytesEqual(std::string_view a, std::string_view b) {
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace storage::internal
