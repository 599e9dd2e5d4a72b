#include "hoststats/internal/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <netinet/tcp.h>

#include <cstring>

namespace hoststats::internal {
namespace {

// Records are aligned in the datagram, but a copy keeps the reads portable.
template <typename T>
T readRecord(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

base::Error netlinkError(int code) {
  // The kernel sends a negated errno.
  return base::Error::fromErrno(code < 0 ? -code : code, "dump TCP sockets through sock_diag");
}

}  // namespace

base::Result<bool> countDiagDatagram(std::span<const char> datagram, uint32_t sequence, TcpSocketCounts& counts) {
  size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    auto header = readRecord<nlmsghdr>(datagram.data() + offset);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) {
      return base::failf("dump TCP sockets through sock_diag: damaged netlink message");
    }
    const char* payload = datagram.data() + offset + NLMSG_HDRLEN;
    size_t payloadBytes = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
    offset += std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size() - offset);
    // Left over from an earlier request on the same socket.
    if (header.nlmsg_seq != sequence) continue;

    if (header.nlmsg_type == NLMSG_DONE) {
      // A dump that failed part-way ends with its error here.
      if (payloadBytes >= sizeof(int)) {
        int code = readRecord<int>(payload);
        if (code < 0) return base::fail(netlinkError(code));
      }
      return true;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      if (payloadBytes < sizeof(nlmsgerr)) return base::failf("dump TCP sockets through sock_diag: short error message");
      int code = readRecord<nlmsgerr>(payload).error;
      if (code == 0) continue;  // an acknowledgement
      return base::fail(netlinkError(code));
    }
    if (header.nlmsg_type != TCPDIAG_GETSOCK) continue;  // NLMSG_NOOP and the like
    if (payloadBytes < sizeof(inet_diag_msg)) {
      return base::failf("dump TCP sockets through sock_diag: short socket record");
    }
    auto socket = readRecord<inet_diag_msg>(payload);
    ++counts.total;
    if (socket.idiag_state == TCP_LISTEN) ++counts.listening;
  }
  return false;
}

}  // namespace hoststats::internal
