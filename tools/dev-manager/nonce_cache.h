// Enrollment nonces seen recently, so a captured request cannot be replayed
// while its issued_at is still acceptable. Bounded in time and in size.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/timeutil.h"

namespace devmanager {

class nonceCache {
 public:
  // Nonces are kept for `retention` after they were seen, at most
  // `capacity` of them (the oldest go first).
  nonceCache(base::Duration retention, size_t capacity) : retention_(retention), capacity_(capacity) {}

  // Records the nonce; false when it was already seen within the retention.
  bool remember(std::string_view nonce, const base::Time& now);

 private:
  struct seen {
    base::Time at;
    std::string nonce;
  };

  void pruneLocked(const base::Time& now);

  base::Duration retention_;
  size_t capacity_;
  std::mutex mutex_;
  std::deque<seen> order_;  // oldest first
  std::unordered_set<std::string> nonces_;
};

}  // namespace devmanager
