#include "transport/internal/curl_runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

namespace transport::internal {
namespace {

bool isInheritableUnixSocket(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC) != 0) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  int domain = 0;
  socklen_t length = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

std::set<int> inheritableUnixSockets() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own && isInheritableUnixSocket(fd)) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

}  // namespace

void ensureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

MultiHandle newMultiHandle() {
  ensureCurlInitialised();
  // curl_multi_init opens its wake-up socket pair without close-on-exec and
  // offers no way to reach it, so the new descriptors are found by
  // comparison. A socket another thread opens meanwhile may get the flag as
  // well, which is what the agent wants for every descriptor anyway.
  static std::mutex creation;
  std::lock_guard lock(creation);
  std::set<int> before = inheritableUnixSockets();
  MultiHandle multi(curl_multi_init());
  for (int fd : inheritableUnixSockets()) {
    if (!before.contains(fd)) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  return multi;
}

MultiHandle MultiPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      MultiHandle multi = std::move(idle_.back());
      idle_.pop_back();
      return multi;
    }
  }
  return newMultiHandle();
}

void MultiPool::giveBack(MultiHandle multi) {
  if (!multi) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(multi));
}

}  // namespace transport::internal
