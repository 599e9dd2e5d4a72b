/*
 * Turns a textual address into a listening socket: the text is split into host and port, the host
 * is resolved to one socket address, and that address is bound. Each stage runs only if the one
 * before succeeded, and listenTCP prefixes any failure with the address as the caller wrote it.
 * The descriptor comes back as a plain int, so the caller must close it. boundPort can then tell
 * which port the kernel chose.
 */
#include "storage/internal/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace storage::internal {
namespace {

struct hostPort {
  std::string host;
  std::string port;
};

base::Result<hostPort> splitHostPort(std::string_view address) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". An address
  // without a port, "[::1]", splits inside the brackets and fails the test for ']'.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::failf("address {}: missing port in address", address);
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return base::failf("address {}: missing ']' in address", address);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An unbracketed "::1:80" is refused because its port can't be told from the address.
    return base::failf("address {}: too many colons in address", address);
  }
  std::string port(address.substr(colon + 1));
  // Port 0 asks the kernel for a free port.
  if (port.empty()) port = "0";
  return hostPort{std::string(host), std::move(port)};
}

struct addrinfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

struct listenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The host's first IPv4 address, else its first address.
base::Result<listenAddress> resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* raw = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &raw); rc != 0) {
    return base::failf("lookup {} port {}: {}", host, port, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, addrinfoDeleter> list(raw);
  const addrinfo* chosen = list.get();
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
  }
  listenAddress resolved;
  // Copied out because the list is freed on return.
  std::memcpy(&resolved.address, chosen->ai_addr, chosen->ai_addrlen);
  resolved.length = chosen->ai_addrlen;
  return resolved;
}

// Creating a socket is the probe; a host may still lack an IPv6 address to bind.
bool ipv6Available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

base::Result<int> bindAndListen(const listenAddress& target, bool dualStack) {
  const int fd = ::socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno, "socket"));
  const int on = 1;
  const int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Has to come before bind, after which Linux refuses to change it. Set explicitly because the
  // default is a system setting.
  if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  const char* step = nullptr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
    step = "bind";
  } else if (::listen(fd, SOMAXCONN) != 0) {
    step = "listen";
  }
  if (step != nullptr) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno(err, step));
  }
  return fd;
}

}  // namespace

base::Result<int> listenTCP(std::string_view address) {
  const auto listenError = [address](const base::Error& cause) {
    return base::fail(base::Error::wrap(fmt::format("listen tcp {}", address), cause));
  };
  auto parts = splitHostPort(address);
  if (!parts) return listenError(parts.error());
  // No host means every local address: one IPv6 socket that takes IPv4 too,
  // or IPv4 alone where the host has no IPv6.
  std::string host = parts->host;
  bool dualStack = false;
  if (host.empty() || host == "::") {
    dualStack = ipv6Available();
    host = dualStack ? "::" : "0.0.0.0";
  }
  auto target = resolve(host, parts->port);
  if (!target) return listenError(target.error());
  auto fd = bindAndListen(*target, dualStack);
  if (!fd) return listenError(fd.error());
  return fd;
}

base::Result<uint16_t> boundPort(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return base::fail(base::Error::fromErrno(errno, "getsockname"));
  }
  // The port lies in network byte order in both address forms, hence ntohs.
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

}  // namespace storage::internal
