// One gate for the process's installs and its restart: they run one at a
// time, and the program that runs is kept as ".previous" by the first
// install only. A later install before the restart (or after a restart that
// failed) replaces the new build and leaves the running program's copy.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace selfupdate::internal {

class installGate {
 public:
  static installGate& instance();

  std::unique_lock<std::mutex> enter() { return std::unique_lock(mutex_); }

  // Both with the gate entered. target is the resolved program path.
  bool runningProgramKept(const std::string& target) const { return kept_.contains(target); }
  void noteRunningProgramKept(const std::string& target) { kept_.insert(target); }

 private:
  std::mutex mutex_;
  std::set<std::string> kept_;
};

}  // namespace selfupdate::internal
