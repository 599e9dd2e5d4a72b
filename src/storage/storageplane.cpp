/*
 * Decides whether a presented gateway key matches the configured one, ignoring white space around
 * either.
 */
#include "storage/storageplane.h"

#include "base/strings.h"
#include "storage/internal/constant_time.h"

namespace storageplane {

bool KeyMatches(std::string_view configured, std::string_view presented) {
  configured = base::trimSpace(configured);
  presented = base::trimSpace(presented);
  // The test for empty keeps two blank keys, equal once trimmed, from matching.
  if (configured.empty() || configured.size() != presented.size()) return false;
  return storage::internal::constantTimeBytesEqual(configured, presented);
}

}  // namespace storageplane
