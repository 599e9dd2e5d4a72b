// One lock per WireGuard interface, so that the sync's apply or removal and
// the path loop's adaptive pass never change the same interface at once.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace networkagent {

class interfaceLocks {
 public:
  // Waits until no one else holds the interface.
  std::unique_lock<std::mutex> hold(const std::string& interfaceName);

 private:
  std::mutex mu_;  // guards the map only, never held while waiting for an interface
  // Entries stay for the agent's life (a handful of names), so a held
  // mutex never moves or goes away.
  std::map<std::string, std::mutex> byInterface_;
};

}  // namespace networkagent
