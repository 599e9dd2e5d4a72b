// The open connections of a server, so shutdown can wait for them and, when
// they take too long, cut them off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace storage::internal {

class connectionSet {
 public:
  void add(int fd);
  // Closes the socket and forgets it.
  void closeAndRemove(int fd);
  // Shuts every socket down in both directions, which wakes its thread.
  void shutdownAll();
  // True when the set emptied before the deadline.
  bool waitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable emptied_;
  std::unordered_set<int> fds_;
};

}  // namespace storage::internal
