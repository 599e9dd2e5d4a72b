// TCP socket counts from the kernel's socket diagnostics. The legacy
// TCPDIAG_GETSOCK request dumps both address families in one walk of the
// kernel's socket hash, where the per-family request walks it once per
// family; that walk over every hash bucket is most of the cost on an idle host.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>

#include "base/fsx.h"
#include "hoststats/internal/sock_diag.h"
#include "hoststats/linux_host.h"

namespace hoststats {
namespace {

// The kernel fills dump datagrams up to 32 KiB.
constexpr size_t kDatagramBytes = 32 * 1024;
constexpr uint32_t kSequence = 1;
// A dump is answered at once; this only bounds a kernel that never answers.
constexpr timeval kReceiveLimit{5, 0};

struct DumpRequest {
  nlmsghdr header;
  inet_diag_req body;
};

base::Error socketError(std::string_view op) {
  return base::Error::fromErrno(errno, op, "sock_diag netlink socket");
}

base::Result<base::fsx::UniqueFd> openDiagSocket() {
  base::fsx::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return base::fail(socketError("open"));
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kReceiveLimit, sizeof kReceiveLimit) != 0) {
    return base::fail(socketError("set receive time limit on"));
  }
  return fd;
}

base::Status sendDumpRequest(int fd) {
  DumpRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = TCPDIAG_GETSOCK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kSequence;
  request.body.idiag_family = AF_INET;  // ignored: this request covers both families
  request.body.idiag_states = internal::kTableTcpStates;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(sizeof request)) return {};
    if (sent < 0 && errno == EINTR) continue;
    if (sent >= 0) return base::failf("send to sock_diag netlink socket: short write");
    return base::fail(socketError("send to"));
  }
}

// Bytes of one datagram from the kernel; datagrams from other senders, which
// any local process could address to this socket, are dropped.
base::Result<size_t> receiveFromKernel(int fd, char* buffer) {
  for (;;) {
    sockaddr_nl sender{};
    iovec part{buffer, kDatagramBytes};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t received = ::recvmsg(fd, &message, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return base::fail(socketError("receive from"));
    }
    if (message.msg_flags & MSG_TRUNC) return base::failf("receive from sock_diag netlink socket: datagram truncated");
    if (sender.nl_pid != 0) continue;
    return static_cast<size_t>(received);
  }
}

}  // namespace

base::Result<TcpSocketCounts> sockDiagTcpSockets() {
  auto fd = openDiagSocket();
  if (!fd) return base::fail(fd.error());
  if (auto sent = sendDumpRequest(fd->get()); !sent) return base::fail(sent.error());

  auto buffer = std::make_unique<char[]>(kDatagramBytes);
  TcpSocketCounts counts;
  for (;;) {
    auto received = receiveFromKernel(fd->get(), buffer.get());
    if (!received) return base::fail(received.error());
    if (*received == 0) return base::failf("receive from sock_diag netlink socket: dump ended without its end marker");
    auto done = internal::countDiagDatagram(std::span<const char>(buffer.get(), *received), kSequence, counts);
    if (!done) return base::fail(done.error());
    if (*done) return counts;
  }
}

}  // namespace hoststats
