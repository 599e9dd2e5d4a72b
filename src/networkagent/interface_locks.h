// One lock per WireGuard interface, so that the sync's apply or removal and
// the path loop's adaptive pass never change the same interface at once.
// Each interface also counts the holds that changed it, so that a reading
// taken outside the lock can be checked for being overtaken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace networkagent {

// A held interface. A holder that changes it says so; the count moves on
// when it lets go, after its changes are made.
class interfaceHold {
 public:
  interfaceHold(std::unique_lock<std::mutex> lock, std::atomic<uint64_t>& changes)
      : lock_(std::move(lock)), changes_(&changes) {}
  interfaceHold(interfaceHold&& other) noexcept
      : lock_(std::move(other.lock_)), changes_(other.changes_), changed_(other.changed_) {
    other.changes_ = nullptr;
  }
  interfaceHold& operator=(interfaceHold&&) = delete;
  interfaceHold(const interfaceHold&) = delete;
  interfaceHold& operator=(const interfaceHold&) = delete;
  ~interfaceHold() {
    if (changes_ && changed_) changes_->fetch_add(1);
  }

  void changed() { changed_ = true; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::atomic<uint64_t>* changes_;
  bool changed_ = false;
};

class interfaceLocks {
 public:
  // Waits until no one else holds the interface.
  interfaceHold hold(const std::string& interfaceName);
  // Holds that changed the interface so far; 0 for one never held.
  uint64_t changes(const std::string& interfaceName);
  // The counts of every interface held so far; a missing one counts 0.
  std::map<std::string, uint64_t> allChanges();

 private:
  struct entry {
    std::mutex lock;
    std::atomic<uint64_t> changes{0};
  };

  std::mutex mu_;  // guards the map only, never held while waiting for an interface
  // Entries stay for the agent's life (a handful of names), so a held
  // mutex never moves or goes away.
  std::map<std::string, entry> byInterface_;
};

}  // namespace networkagent
