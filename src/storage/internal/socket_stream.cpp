/*
 * Makes a non-blocking socket behave like a blocking one: each transfer tries the system call
 * first, and only when the socket is not ready does it wait in poll and try again. Reads pass
 * their stored deadline to that wait, writes pass none. Interrupted calls are repeated, and other
 * failures come back as an error code or as false.
 */
#include "storage/internal/socket_stream.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>

namespace storage::internal {
namespace {

int pollTimeout(std::optional<socketStream::clock::time_point> deadline) {
  if (!deadline) return -1;
  // Rounding up keeps a wait from ending early: 0.4 ms left becomes 1, not 0. A deadline already
  // past gives 0, so poll checks once without waiting.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - socketStream::clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

boost::system::error_code errnoCode(int err) { return {err, boost::system::system_category()}; }

}  // namespace

bool socketStream::waitFor(short events, std::optional<clock::time_point> deadline, boost::system::error_code& ec) {
  for (;;) {
    // After an interruption the timeout is worked out again from the fixed deadline, so signals do
    // not prolong the wait.
    pollfd entry{fd_, events, 0};
    const int ready = ::poll(&entry, 1, pollTimeout(deadline));
    if (ready > 0) return true;  // errors and hang-ups show up in the next call
    if (ready == 0) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    if (errno != EINTR) {
      ec = errnoCode(errno);
      return false;
    }
  }
}

size_t socketStream::readVectors(iovec* vectors, size_t count, boost::system::error_code& ec) {
  ec = {};
  // Without this, a read into no space could return 0 and be taken for the end of the stream.
  if (count == 0) return 0;
  for (;;) {
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    const ssize_t n = ::recvmsg(fd_, &message, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = errnoCode(errno);
      return 0;
    }
    // The deadline matters only once the socket has nothing to give: bytes already there are
    // returned even after it has passed.
    if (!waitFor(POLLIN, readDeadline_, ec)) return 0;
  }
}

size_t socketStream::writeVectors(const iovec* vectors, size_t count, boost::system::error_code& ec) {
  ec = {};
  if (count == 0) return 0;
  for (;;) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(vectors);
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // by default ends the process.
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | (moreFollows_ ? MSG_MORE : 0));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = errnoCode(errno);
      return 0;
    }
    if (!waitFor(POLLOUT, std::nullopt, ec)) return 0;
  }
}

bool socketStream::writeAll(std::string_view data) {
  while (!data.empty()) {
    iovec vector{const_cast<char*>(data.data()), data.size()};
    boost::system::error_code ec;
    // A single write may take only part of the data, so the loop drops what was sent and continues
    // with the rest.
    const size_t n = writeVectors(&vector, 1, ec);
    if (ec) return false;
    data.remove_prefix(n);
  }
  return true;
}

void socketStream::closeWriteAndDrain(std::chrono::milliseconds linger) {
  ::shutdown(fd_, SHUT_WR);
  // One deadline covers the whole loop, so a peer that keeps sending cannot stretch the linger.
  const auto deadline = clock::now() + linger;
  std::array<char, 16 * 1024> scratch;
  for (;;) {
    boost::system::error_code ec;
    if (!waitFor(POLLIN, deadline, ec)) return;
    const ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

bool socketStream::sendFile(int fileFd, uint64_t length) {
  // sendfile(2) moves at most about 2 GiB per call.
  constexpr uint64_t kMaxChunk = uint64_t{1} << 30;
  off_t offset = 0;
  uint64_t left = length;
  while (left > 0) {
    // The call advances offset itself, so only left is updated here. The file descriptor's own
    // position is neither used nor moved.
    const ssize_t n = ::sendfile(fd_, fileFd, &offset, static_cast<size_t>(std::min(left, kMaxChunk)));
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return false;  // the file is shorter than announced
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    boost::system::error_code ec;
    if (!waitFor(POLLOUT, std::nullopt, ec)) return false;
  }
  return true;
}

}  // namespace storage::internal
