/*
 * Accepts an identifier by length, by excluding the two dot names and by a byte-wise ASCII
 * allow-list, which makes the result independent of the locale.
 */
#include "storage/replica_id.h"

namespace storage {
namespace {

constexpr size_t kMaxIDLength = 160;

bool allowedIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

bool validStorageReplicaID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDLength || id == "." || id == "..") return false;
  for (char c : id) {
    if (!allowedIDChar(c)) return false;
  }
  return true;
}

}  // namespace storage
