// One client connection served on an event loop: reads request headers from
// its buffer, answers requests on the spot with the object sent by
// sendfile(2), and says what it waits for next. Only uploads that carry the
// key leave the loop (handOff) for a thread that may block; any other
// request is answered here, a body it came with unread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "storage/internal/gateway_handler.h"
#include "storage/internal/input_buffer.h"
#include "storage/internal/request_head.h"

namespace storage::internal {

using steadyClock = std::chrono::steady_clock;

// A socket a loop takes over, from the acceptor or back from a thread.
struct adoptedConnection {
  int fd = -1;
  steadyClock::time_point acceptedAt;
  std::string buffered;      // bytes already read from it
  bool firstRequest = true;  // its header is due readHeaderTimeout after accept
};

struct loopContext {
  const storageGatewayHandler& handler;
  const std::atomic<bool>& draining;  // no new requests once set; idle connections close
  std::chrono::milliseconds readHeaderTimeout;
};

class loopConnection {
 public:
  enum class next { readable, writable, handOff, close };

  loopConnection(adoptedConnection adopted, const loopContext& context);
  loopConnection(const loopConnection&) = delete;
  loopConnection& operator=(const loopConnection&) = delete;

  int fd() const { return fd_; }
  // When the connection gives up unless the socket becomes ready first.
  std::optional<steadyClock::time_point> deadline() const { return deadline_; }

  // Serves what the adopted bytes already hold.
  next start();
  // The socket is ready for what the last step waited for.
  next onReady();
  // The deadline passed: the connection ends without a further reply.
  next onDeadline() { return next::close; }
  // The server began draining: an idle connection ends now.
  next onDrain();

  // For a hand-off: the upload from its first byte, and all
  // bytes received after it.
  std::string takeBuffered() const { return std::string(input_.fromRequestStart()); }

 private:
  enum class phase { reading, writing, lingering };

  next serveBuffered();
  std::optional<next> serveOneRequest();
  std::optional<next> startReply(gatewayReply reply, unsigned requestVersion, bool headRequest, bool keepAlive);
  std::optional<next> refuse(gatewayReply reply);
  std::optional<next> continueReply();
  next readRequestBytes();
  bool readOnce();
  next startLinger();
  next discardUntilClosed();
  void armHeaderDeadline();

  // blocked: wait until writable (the socket is full, or this turn's share
  // of the file has gone).
  enum class sendState { done, blocked, failed };
  sendState sendPending();

  const int fd_;
  const loopContext& context_;
  phase phase_ = phase::reading;
  inputBuffer input_;
  requestHeadReader reader_;
  std::optional<steadyClock::time_point> deadline_;

  // The reply in flight: header block and body text, then the file.
  std::string header_;
  std::string body_;
  size_t textSent_ = 0;
  fileHandle file_;
  off_t fileOffset_ = 0;
  uint64_t fileLeft_ = 0;
  bool keepAlive_ = false;
};

}  // namespace storage::internal
