// Counting TCP sockets through the kernel's socket diagnostics (netlink
// sock_diag): one binary record per socket instead of a formatted text line,
// which costs the kernel and us a fraction of /proc/net/tcp and tcp6.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "hoststats/hoststats.h"

namespace hoststats::internal {

// Every state the text tables show: ESTABLISHED (1) to NEW_SYN_RECV (12).
// Newer kernels can also report sockets that are only bound (13), which the
// tables never list; they are left out.
inline constexpr uint32_t kTableTcpStates = ((1u << 13) - 1) & ~1u;

// One datagram of a TCPDIAG_GETSOCK dump answering request `sequence`,
// added to counts.
// Returns true once the dump's end was read; a netlink error or a damaged
// record is an error.
base::Result<bool> countDiagDatagram(std::span<const char> datagram, uint32_t sequence, TcpSocketCounts& counts);

}  // namespace hoststats::internal
