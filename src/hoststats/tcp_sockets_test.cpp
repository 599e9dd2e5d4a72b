// TCP socket counts: sock_diag against the text tables, on sockets the test
// makes in a network namespace of its own, and the datagram reader on
// damaged input.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/fsx.h"
#include "hoststats/internal/sock_diag.h"
#include "hoststats/linux_host.h"

namespace hoststats {
namespace {

using base::fsx::UniqueFd;

// A new network namespace starts with its loopback interface down, and connections to the loopback
// address fail until it is up. The current flags are read first so that setting IFF_UP keeps the
// others.
bool bringLoopbackUp() {
  UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  // The request is zeroed and the copy stops one byte short of the buffer, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags |= IFF_UP;
  return ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
}

// Loopback address of the family on port 0 (or the given one).
sockaddr_storage loopback(int family, uint16_t port = 0) {
  // sockaddr_storage is large and aligned enough for either family, which lets callers hold one
  // type and pass the matching length from lengthOf.
  sockaddr_storage address{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
  }
  return address;
}

socklen_t lengthOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// Binding to port 0 makes the kernel choose a free port, which portOf reads back afterwards. On
// failure the result is an empty descriptor, so callers test valid().
UniqueFd boundSocket(int family) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address = loopback(family);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), lengthOf(family)) != 0) return UniqueFd();
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The family the kernel filled in selects the structure to read; the port is stored in network
  // byte order.
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// A listener with one open connection and one the client has closed, whose
// close the server has seen (FIN_WAIT2 and CLOSE_WAIT): five sockets.
struct FamilySockets {
  // Holding these descriptors keeps the sockets in the kernel's tables, so the struct must outlive
  // the counting. The fifth socket has no member here: its descriptor is closed, but the kernel
  // still tracks it.
  UniqueFd listener, client, server, closedServer;
};

std::optional<FamilySockets> makeFamilySockets(int family) {
  FamilySockets made;
  made.listener = boundSocket(family);
  if (!made.listener.valid() || ::listen(made.listener.get(), 8) != 0) return std::nullopt;
  sockaddr_storage target = loopback(family, portOf(made.listener.get()));
  // The kernel completes the handshake against the listener's queue, so one thread can connect
  // first and accept afterwards without blocking itself.
  auto connectOne = [&](UniqueFd& client, UniqueFd& server) {
    client = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&target), lengthOf(family)) != 0) return false;
    server = UniqueFd(::accept4(made.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return server.valid();
  };
  UniqueFd closingClient;
  if (!connectOne(made.client, made.server) || !connectOne(closingClient, made.closedServer)) return std::nullopt;
  closingClient.reset();
  char byte = 0;
  // Blocks until the client's close arrives, when recv returns 0 for end of stream. Counting
  // before that could catch the pair in the middle of its state change.
  if (::recv(made.closedServer.get(), &byte, 1, 0) != 0) return std::nullopt;
  return made;
}

// Filled on the worker thread and read after join, which orders the accesses without a lock. The
// skip travels as a flag because GTEST_SKIP returns only from the function it stands in, here the
// thread's lambda.
struct Observed {
  bool skipped = false;
  std::string why;
  TcpSocketCounts expected, sockDiag, hostDefault, tables;
};

void expectSameCounts(const TcpSocketCounts& got, const TcpSocketCounts& want, const char* source) {
  EXPECT_EQ(got.total, want.total) << source;
  EXPECT_EQ(got.listening, want.listening) << source;
}

TEST(TcpSocketCounts, SockDiagAndTablesCountTheSameSocketsOfBothFamilies) {
  Observed seen;
  // A thread's network namespace is its own: the sockets below are all there are.
  std::thread([&] {
    // Detaches only the calling thread from the process's network namespace, so the other threads
    // keep theirs. It needs privileges, hence a skip and not a failure when it is refused.
    if (::unshare(CLONE_NEWNET) != 0 || !bringLoopbackUp()) {
      seen.skipped = true;
      seen.why = "needs a network namespace of its own (root)";
      return;
    }
    auto v4 = makeFamilySockets(AF_INET);
    // A fatal assertion leaves the lambda, not the test body, which continues with the comparisons
    // after the join.
    ASSERT_TRUE(v4.has_value()) << std::strerror(errno);
    auto v6 = makeFamilySockets(AF_INET6);  // absent where IPv6 is off
    // This socket is neither listening nor connected, and the next one is UDP. Both stay open
    // during the counting and are left out of the expected numbers, so a source that included
    // either would differ.
    UniqueFd boundOnly = boundSocket(AF_INET);
    ASSERT_TRUE(boundOnly.valid());
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));

    int families = v6 ? 2 : 1;
    // Each family adds five sockets, one of them a listener: 10 and 2 with IPv6, 5 and 1 without.
    seen.expected = TcpSocketCounts{5 * families, families};
    // Must run on this thread, since a netlink socket belongs to the network namespace of the
    // thread that creates it.
    auto diag = sockDiagTcpSockets();
    ASSERT_TRUE(diag.has_value()) << diag.error().message();
    seen.sockDiag = *diag;
    auto host = LinuxHost().tcpSockets();
    ASSERT_TRUE(host.has_value()) << host.error().message();
    seen.hostDefault = *host;
    // /proc/net follows the process's namespace; thread-self follows this thread's.
    LinuxHostOptions tablesOnly;
    tablesOnly.procRoot = "/proc/thread-self";
    auto tables = LinuxHost(tablesOnly).tcpSockets();
    ASSERT_TRUE(tables.has_value()) << tables.error().message();
    seen.tables = *tables;
  }).join();
  if (seen.skipped) GTEST_SKIP() << seen.why;
  expectSameCounts(seen.sockDiag, seen.expected, "sock_diag");
  expectSameCounts(seen.hostDefault, seen.expected, "LinuxHost on /proc");
  expectSameCounts(seen.tables, seen.expected, "text tables");
}

// A datagram as the kernel would write it.
class Datagram {
 public:
  // The builder methods append one message and return the object for chaining. The default
  // sequence 1 matches the request number the tests pass to countDiagDatagram; another value makes
  // the message an answer to some other request.
  Datagram& socket(uint8_t state, uint32_t sequence = 1) {
    inet_diag_msg record{};
    record.idiag_family = AF_INET;
    record.idiag_state = state;
    return add(TCPDIAG_GETSOCK, sequence, &record, sizeof record);
  }
  // The end marker carries a status: 0 for a complete dump, a negative errno for one that broke
  // off.
  Datagram& done(int code = 0, uint32_t sequence = 1) { return add(NLMSG_DONE, sequence, &code, sizeof code); }
  // Code 0 in an error message is an acknowledgement, not a failure.
  Datagram& error(int code, uint32_t sequence = 1) {
    nlmsgerr record{};
    record.error = code;
    return add(NLMSG_ERROR, sequence, &record, sizeof record);
  }
  // Writes a zero-filled payload of a chosen size, then overwrites the declared length. With
  // declaredExtra 64 the header claims 64 bytes more than were added, which the reader must notice
  // before it trusts the length.
  Datagram& raw(uint16_t type, size_t payloadBytes, uint32_t declaredExtra = 0) {
    std::vector<char> zeros(payloadBytes);
    add(type, 1, zeros.data(), payloadBytes);
    uint32_t declared = static_cast<uint32_t>(NLMSG_HDRLEN + payloadBytes + declaredExtra);
    // The length is the first field of nlmsghdr, so it sits exactly at the message's start offset.
    std::memcpy(bytes_.data() + last_, &declared, sizeof declared);
    return *this;
  }
  // The span borrows the buffer: it is valid until the next append or the end of the object. A
  // temporary Datagram lives to the end of the full call expression, which is long enough here.
  std::span<const char> view() const { return bytes_; }

 private:
  Datagram& add(uint16_t type, uint32_t sequence, const void* payload, size_t payloadBytes) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payloadBytes);
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    last_ = bytes_.size();
    // Messages start on 4-byte boundaries, but the header's length excludes the padding: a 2-byte
    // payload declares 16 + 2 = 18 and occupies 20. The offset is kept instead of a pointer
    // because resize may move the buffer.
    bytes_.resize(last_ + NLMSG_ALIGN(header.nlmsg_len));
    std::memcpy(bytes_.data() + last_, &header, sizeof header);
    // An empty payload may come with no buffer at all.
    if (payloadBytes > 0) std::memcpy(bytes_.data() + last_ + NLMSG_HDRLEN, payload, payloadBytes);
    return *this;
  }
  std::vector<char> bytes_;
  size_t last_ = 0;
};

TEST(CountDiagDatagram, CountsRecordsUntilTheEndMarker) {
  TcpSocketCounts counts;
  // The returned flag tells whether the end marker was seen; false means the caller must read
  // another datagram. Both calls add to the same counts: two sockets here and one below make 3,
  // with the record of sequence 7 skipped.
  auto first = internal::countDiagDatagram(Datagram().socket(TCP_LISTEN).socket(TCP_ESTABLISHED).view(), 1, counts);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
  // A record answering another request is not ours to count.
  auto last = internal::countDiagDatagram(
      Datagram().socket(TCP_TIME_WAIT).socket(TCP_LISTEN, 7).done().view(), 1, counts);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(*last);
  EXPECT_EQ(counts.total, 3);
  EXPECT_EQ(counts.listening, 1);
}

TEST(CountDiagDatagram, RefusalsAndDamageAreErrors) {
  struct Case {
    const char* name;
    Datagram datagram;
    const char* message;
  };
  // The second case holds a valid socket before its failing end marker, so records already read do
  // not turn a broken dump into a success. The two short cases declare their true length, but the
  // payload is smaller than the structure its type requires.
  const Case cases[] = {
      {"kernel refusal", Datagram().error(-EPERM), "operation not permitted"},
      {"dump failed part-way", Datagram().socket(TCP_LISTEN).done(-EINTR), "interrupted system call"},
      {"length past the datagram", Datagram().raw(TCPDIAG_GETSOCK, sizeof(inet_diag_msg), 64), "damaged"},
      {"short socket record", Datagram().raw(TCPDIAG_GETSOCK, 8), "short socket record"},
      {"short error", Datagram().raw(NLMSG_ERROR, 2), "short error"},
  };
  for (const Case& c : cases) {
    TcpSocketCounts counts;
    auto counted = internal::countDiagDatagram(c.datagram.view(), 1, counts);
    ASSERT_FALSE(counted.has_value()) << c.name;
    EXPECT_NE(counted.error().message().find(c.message), std::string::npos) << c.name << ": " << counted.error().message();
  }
}

TEST(CountDiagDatagram, AcknowledgementsAndNoOpsAreNoSockets) {
  TcpSocketCounts counts;
  // Only the SYN_RECV record adds to the total, and without an end marker the dump is still open.
  auto counted =
      internal::countDiagDatagram(Datagram().error(0).raw(NLMSG_NOOP, 0).socket(TCP_SYN_RECV).view(), 1, counts);
  ASSERT_TRUE(counted.has_value());
  EXPECT_FALSE(*counted);
  EXPECT_EQ(counts.total, 1);
}

}  // namespace
}  // namespace hoststats
