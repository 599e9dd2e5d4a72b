#include "storage/internal/loop_connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "storage/internal/reply_header.h"
#include "storage/internal/server_tuning.h"

namespace storage::internal {
namespace {

constexpr size_t kInitialBufferBytes = 4 * 1024;
// Room for a header at its limit and requests pipelined after it.
constexpr size_t kMaxBufferBytes = 2 * kMaxHeaderBytes;
// A turn of sendfile(2) sends at most this much, so a fast reader of a
// large object leaves the loop to its other connections now and then.
constexpr uint64_t kFileBytesPerTurn = 2 * 1024 * 1024;
// Likewise for a peer that keeps sending while we close.
constexpr int kDiscardReadsPerTurn = 16;

// Requests served on the loop carry no body.
class noBody final : public requestBody {
 public:
  base::Result<size_t> read(std::span<char>) override { return 0; }
};

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

loopConnection::loopConnection(adoptedConnection adopted, const loopContext& context)
    : fd_(adopted.fd),
      context_(context),
      input_(kInitialBufferBytes, kMaxBufferBytes, adopted.buffered),
      reader_(kMaxHeaderBytes) {
  if (adopted.firstRequest) deadline_ = adopted.acceptedAt + context.readHeaderTimeout;
}

loopConnection::next loopConnection::start() { return serveBuffered(); }

loopConnection::next loopConnection::onReady() {
  switch (phase_) {
    case phase::reading:
      return readRequestBytes();
    case phase::writing:
      if (auto waiting = continueReply()) return *waiting;
      return serveBuffered();
    case phase::lingering:
      return discardUntilClosed();
  }
  return next::close;
}

loopConnection::next loopConnection::onDrain() {
  switch (phase_) {
    case phase::reading:
      return serveBuffered();
    case phase::writing:
      return next::writable;
    case phase::lingering:
      return next::readable;
  }
  return next::close;
}

loopConnection::next loopConnection::readRequestBytes() {
  const std::span<char> space = input_.space();
  // Only a header past its limit could fill the buffer, and the reader
  // refuses that before asking for more.
  if (space.empty()) {
    return refuse(protocolErrorReply(431, "431 Request Header Fields Too Large")).value_or(next::close);
  }
  const ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
  if (n > 0) {
    input_.received(static_cast<size_t>(n));
    return serveBuffered();
  }
  if (n < 0 && (wouldBlock(errno) || errno == EINTR)) return next::readable;
  // The peer left (before or within a request), or the connection failed:
  // nothing to answer.
  return next::close;
}

bool loopConnection::readOnce() {
  const std::span<char> space = input_.space();
  for (;;) {
    const ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
    if (n > 0) {
      input_.received(static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

loopConnection::next loopConnection::serveBuffered() {
  for (;;) {
    if (auto waiting = serveOneRequest()) return *waiting;
  }
}

std::optional<loopConnection::next> loopConnection::serveOneRequest() {
  size_t used = 0;
  const auto progress = reader_.feed(input_.unparsed(), used);
  input_.parsed(used);
  switch (progress) {
    case requestHeadReader::progress::needMore:
      if (input_.holdsRequestBytes()) {
        armHeaderDeadline();
        return next::readable;
      }
      // Idle between requests. A draining server still serves a request
      // that is already on its way, and closes otherwise.
      if (context_.draining.load(std::memory_order_relaxed)) {
        if (readOnce()) return std::nullopt;
        return next::close;
      }
      return next::readable;
    case requestHeadReader::progress::tooLarge:
      return refuse(protocolErrorReply(431, "431 Request Header Fields Too Large"));
    case requestHeadReader::progress::malformed:
      return refuse(protocolErrorReply(400, "400 Bad Request"));
    case requestHeadReader::progress::complete:
      break;
  }
  deadline_.reset();
  const requestHead& head = reader_.head();
  if (head.version >= 11 && !head.hasHost) {
    return refuse(protocolErrorReply(400, "400 Bad Request: missing required Host header"));
  }
  noBody body;
  gatewayRequest request{head.method, head.target, head.keyHeader, head.tokenHeader, body};
  if (context_.handler.needsBody(request)) return next::handOff;
  // Answered here without its body, which is never read: a body it came
  // with closes the connection after the reply.
  gatewayReply reply = context_.handler.serve(request);
  const bool keepAlive = head.keepAlive && !head.hasBody && !reply.closeConnection && !context_.draining.load();
  return startReply(std::move(reply), head.version, head.method == "HEAD", keepAlive);
}

std::optional<loopConnection::next> loopConnection::startReply(gatewayReply reply, unsigned requestVersion,
                                                               bool headRequest, bool keepAlive) {
  const replyPayload payload = formatReplyHeader(header_, reply, httpDate(), requestVersion, headRequest, keepAlive);
  body_.clear();
  if (payload.body) body_ = std::move(reply.body);
  file_ = payload.file ? std::move(reply.file) : fileHandle();
  fileOffset_ = 0;
  fileLeft_ = payload.fileLength;
  textSent_ = 0;
  keepAlive_ = keepAlive;
  phase_ = phase::writing;
  return continueReply();
}

std::optional<loopConnection::next> loopConnection::refuse(gatewayReply reply) {
  return startReply(std::move(reply), 11, false, false);
}

std::optional<loopConnection::next> loopConnection::continueReply() {
  switch (sendPending()) {
    case sendState::blocked:
      return next::writable;
    case sendState::failed:
      return next::close;
    case sendState::done:
      break;
  }
  file_ = fileHandle();
  body_.clear();
  if (!keepAlive_) return startLinger();
  phase_ = phase::reading;
  input_.finishRequest();
  reader_.reset();
  return std::nullopt;
}

loopConnection::sendState loopConnection::sendPending() {
  const size_t textSize = header_.size() + body_.size();
  while (textSent_ < textSize) {
    std::array<iovec, 2> parts;
    size_t count = 0;
    if (textSent_ < header_.size()) {
      parts[count++] = iovec{header_.data() + textSent_, header_.size() - textSent_};
    }
    const size_t bodySent = textSent_ > header_.size() ? textSent_ - header_.size() : 0;
    if (bodySent < body_.size()) parts[count++] = iovec{body_.data() + bodySent, body_.size() - bodySent};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    // The file follows at once: header and file leave in full segments.
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | (fileLeft_ > 0 ? MSG_MORE : 0));
    if (n >= 0) {
      textSent_ += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    return wouldBlock(errno) ? sendState::blocked : sendState::failed;
  }
  uint64_t sentThisTurn = 0;
  while (fileLeft_ > 0) {
    if (sentThisTurn >= kFileBytesPerTurn) return sendState::blocked;
    const uint64_t chunk = std::min(fileLeft_, kFileBytesPerTurn - sentThisTurn);
    const ssize_t n = ::sendfile(fd_, file_.fd(), &fileOffset_, static_cast<size_t>(chunk));
    if (n > 0) {
      fileLeft_ -= static_cast<uint64_t>(n);
      sentThisTurn += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return sendState::failed;  // the file is shorter than announced
    if (errno == EINTR) continue;
    return wouldBlock(errno) ? sendState::blocked : sendState::failed;
  }
  return sendState::done;
}

loopConnection::next loopConnection::startLinger() {
  ::shutdown(fd_, SHUT_WR);
  phase_ = phase::lingering;
  deadline_ = steadyClock::now() + kCloseLinger;
  return discardUntilClosed();
}

loopConnection::next loopConnection::discardUntilClosed() {
  // Closing with unread input would reset the connection before the peer
  // has read our last reply; read until the peer closes or the linger ends.
  std::array<char, 16 * 1024> scratch;
  for (int reads = 0; reads < kDiscardReadsPerTurn;) {
    const ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), 0);
    if (n > 0) {
      ++reads;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock(errno)) return next::readable;
    return next::close;
  }
  return next::readable;
}

void loopConnection::armHeaderDeadline() {
  if (!deadline_) deadline_ = steadyClock::now() + context_.readHeaderTimeout;
}

}  // namespace storage::internal
