/*
 * Keeps each nonce in a set for lookup and in a queue for expiry; remember prunes both under the
 * lock before it consults the set.
 */
#include "dev-manager/nonce_cache.h"

namespace devmanager {

void nonceCache::pruneLocked(const base::Time& now) {
  base::Time horizon = now.add(-retention_);
  // With >=, a full cache gives up its oldest entry before the insert, so the size never passes a
  // nonzero capacity.
  while (!order_.empty() && (order_.front().at.before(horizon) || order_.size() >= capacity_)) {
    nonces_.erase(order_.front().nonce);
    order_.pop_front();
  }
}

bool nonceCache::remember(std::string_view nonce, const base::Time& now) {
  std::lock_guard lock(mutex_);
  pruneLocked(now);
  std::string key(nonce);
  if (!nonces_.insert(key).second) return false;
  order_.push_back(seen{now, std::move(key)});
  return true;
}

}  // namespace devmanager
