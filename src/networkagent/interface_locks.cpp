/*
 * Hands out per-interface locks from a map that gains an entry the first time a name is asked for,
 * even by changes.
 */
#include "networkagent/interface_locks.h"

namespace networkagent {

interfaceHold interfaceLocks::hold(const std::string& interfaceName) {
  entry* held = nullptr;
  {
    // Released before the wait below; otherwise one busy interface would stall holds and counts
    // for the others.
    std::lock_guard guard(mu_);
    held = &byInterface_[interfaceName];
  }
  return interfaceHold(std::unique_lock(held->lock), held->changes);
}

uint64_t interfaceLocks::changes(const std::string& interfaceName) {
  std::lock_guard guard(mu_);
  return byInterface_[interfaceName].changes.load();
}

std::map<std::string, uint64_t> interfaceLocks::allChanges() {
  std::lock_guard guard(mu_);
  std::map<std::string, uint64_t> counts;
  for (const auto& [name, held] : byInterface_) counts[name] = held.changes.load();
  return counts;
}

}  // namespace networkagent
