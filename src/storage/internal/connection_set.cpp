#include "storage/internal/connection_set.h"

#include <sys/socket.h>
#include <unistd.h>

namespace storage::internal {

void connectionSet::add(int fd) {
  std::lock_guard lock(mutex_);
  fds_.insert(fd);
}

void connectionSet::closeAndRemove(int fd) {
  std::lock_guard lock(mutex_);
  // Closed under the lock: shutdownAll never sees a number reused by
  // another file.
  ::close(fd);
  fds_.erase(fd);
  if (fds_.empty()) emptied_.notify_all();
}

void connectionSet::shutdownAll() {
  std::lock_guard lock(mutex_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

bool connectionSet::waitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return emptied_.wait_until(lock, deadline, [this] { return fds_.empty(); });
}

}  // namespace storage::internal
