#include "networkagent/interface_locks.h"

namespace networkagent {

std::unique_lock<std::mutex> interfaceLocks::hold(const std::string& interfaceName) {
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(mu_);
    lock = &byInterface_[interfaceName];
  }
  return std::unique_lock(*lock);
}

}  // namespace networkagent
