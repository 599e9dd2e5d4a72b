// The storage node's gateway port and the room left under its node root.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "agent/live_status.h"
#include "agentctl/doctor_checks.h"
#include "agentctl/report.h"
#include "base/fsx.h"
#include "base/netip.h"
#include "base/strings.h"

namespace agentctl {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Both limits are in bytes. checkFreeSpace tests the failure limit first, so it must stay the
// smaller one or the warning could never be reached.
constexpr uint64_t kFreeSpaceFailure = 256 * kMiB;
constexpr uint64_t kFreeSpaceWarning = 2048 * kMiB;

// The gateway address of an agent that is alive now, or none.
std::optional<std::string> gatewayServedByAgent(const agent::config& cfg) {
  auto live = agent::loadLiveStatus(cfg.StatusPath);
  // The pid is checked as well because a status file can outlive its agent, and a stale one must
  // not hide a real port conflict.
  if (!live || live->gateway.listen.empty() || !processExists(live->agent.pid)) return std::nullopt;
  return live->gateway.listen;
}

// Binds the address as the gateway would and lets it go at once.
base::Status tryBind(const std::string& listen) {
  auto split = base::netip::splitHostPort(listen);
  if (!split) return base::fail(split.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags keep getaddrinfo away from DNS and the services table, so a host name or a
  // service name is an error here.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // A null host together with AI_PASSIVE means the wildcard address, which is how an empty host
  // part is bound.
  const char* host = split->host.empty() ? nullptr : split->host.c_str();
  if (int rc = ::getaddrinfo(host, split->port.c_str(), &hints, &found); rc != 0) {
    return base::failf("{}: {}", listen, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno, "socket"));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // With SO_REUSEADDR a bind can succeed where listen still reports the address in use, so both
  // have to pass.
  const bool bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
  // close may overwrite errno, so the reason is saved before it.
  const int err = errno;
  ::close(fd);
  if (!bound) return base::fail(base::Error::fromErrno(err, "bind", listen));
  return {};
}

// The status file is asked first: a running agent holds the port itself, and tryBind would report
// that as a conflict.
checkResult checkGatewayPort(const agent::config& cfg) {
  const std::string name = "gateway port";
  if (auto served = gatewayServedByAgent(cfg)) return okCheck(name, *served + " is served by the running agent");
  auto bound = tryBind(cfg.StorageListen);
  if (!bound) {
    return failCheck(name, bound.error().message(),
                     "free the port (ss -ltnp shows who holds it) or give --storage-listen another address");
  }
  return okCheck(name, cfg.StorageListen + " is free for the gateway");
}

// The node root itself, or its nearest parent that exists yet.
std::string existingAncestor(std::string path) {
  // With only /var/lib in place, /var/lib/node/pools climbs two steps to /var/lib. Reaching / or .
  // ends the climb.
  struct stat info {};
  while (::stat(path.c_str(), &info) != 0 && path != "/" && path != ".") path = base::fsx::dirName(path);
  return path;
}

checkResult checkFreeSpace(const agent::config& cfg) {
  const std::string name = "free space";
  const std::string path = existingAncestor(cfg.StorageNodeRoot);
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return failCheck(name, base::Error::fromErrno(errno, "statvfs", path).message(),
                     "check --storage-node-root");
  }
  // The cast keeps the product in 64 bits. For example, 524288 blocks of 4096 bytes are 2147483648
  // bytes, exactly 2048 MiB, which is no longer a warning.
  const uint64_t available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  const std::string detail = fmt::format("{} MiB available under {}", available / kMiB, path);
  const std::string next = "free space on that file system or move --storage-node-root to a larger one";
  if (available < kFreeSpaceFailure) return failCheck(name, detail, next);
  if (available < kFreeSpaceWarning) return warnCheck(name, detail, next);
  return okCheck(name, detail);
}

}  // namespace

std::vector<checkResult> checkStorage(const agent::config& cfg, const doctorHost&) {
  std::vector<checkResult> checks;
  if (!cfg.StorageNode) return checks;
  // A blank listen address skips the port check alone; free space is still checked.
  if (!base::isBlank(cfg.StorageListen)) checks.push_back(checkGatewayPort(cfg));
  checks.push_back(checkFreeSpace(cfg));
  return checks;
}

}  // namespace agentctl
