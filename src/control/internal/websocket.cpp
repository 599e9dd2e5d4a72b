#include "control/internal/websocket.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <exception>
#include <optional>
#include <thread>

#include "control/internal/completion.h"
#include "transport/stream_dial.h"

namespace control::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using errorCode = boost::system::error_code;

using plainStream = websocket::stream<tcp::socket>;
using tlsStream = websocket::stream<ssl::stream<tcp::socket>>;

template <typename Stream>
constexpr bool kIsTls = std::is_same_v<Stream, tlsStream>;

std::string describe(const errorCode& ec) { return transport::describeSystemError(ec); }

bool isIpAddress(const std::string& host) {
  errorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A write, ping or close waiting for its turn.
struct sendOp {
  enum class Kind { Write, Ping, Close };
  Kind kind;
  std::string text;  // the message, or the ping's payload
  base::Duration limit;
  std::shared_ptr<Completion> done;
};

// A ping whose frame went out and whose pong has not come yet.
struct pongWait {
  std::string payload;
  std::shared_ptr<Completion> done;
};

template <typename Stream>
class connection final : public WebSocket, public std::enable_shared_from_this<connection<Stream>> {
 public:
  // The TLS context must be complete before the stream exists: OpenSSL copies
  // the verification settings and the certificate callback into each
  // connection when it is created.
  connection(const dialOptions& options, std::optional<transport::ProxyServer> proxy, std::optional<ssl::context> tls,
             std::shared_ptr<transport::HandshakeNotes> notes)
      : options_(options), proxy_(std::move(proxy)), notes_(std::move(notes)), tls_(std::move(tls)) {
    if constexpr (kIsTls<Stream>) {
      ws_ = std::make_unique<Stream>(io_, *tls_);
    } else {
      ws_ = std::make_unique<Stream>(io_);
    }
    thread_ = std::thread([this] { io_.run(); });
  }

  ~connection() override {
    asio::post(io_, [this] {
      breakConnection("control connection released");
      dialTimer_.cancel();
      sendTimer_.cancel();
      pongTimer_.cancel();
    });
    work_.reset();
    thread_.join();
  }

  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  base::Status dial(const base::ContextPtr& ctx) {
    auto done = std::make_shared<Completion>();
    asio::post(io_, [this, done] { startDial(done); });
    // The callback may still run after the dial returned, when the
    // connection is on its way out.
    base::CancelRegistration abort(ctx, [weak = this->weak_from_this(), ctx] {
      if (auto self = weak.lock()) {
        asio::post(self->io_, [raw = self.get(), err = ctx->errOrCancelled()] { raw->abortDial(err); });
      }
    });
    return done->wait();
  }

  base::Result<std::string_view> read(const base::ContextPtr& ctx) override {
    if (auto err = ctx->err()) return base::fail(*err);
    auto done = std::make_shared<Completion>();
    asio::post(io_, [this, done] { startRead(done); });
    if (auto status = done->wait(ctx); !status) return base::fail(status.error());
    const auto data = readBuffer_.cdata();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  }

  base::Status write(const base::ContextPtr& ctx, std::string text, base::Duration limit) override {
    return send(ctx, sendOp::Kind::Write, std::move(text), limit);
  }

  base::Status ping(const base::ContextPtr& ctx, base::Duration limit) override {
    return send(ctx, sendOp::Kind::Ping, std::to_string(++pingCounter_), limit);
  }

  base::Status close(base::Duration limit) override {
    return send(base::Context::background(), sendOp::Kind::Close, {}, limit);
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(*ws_); }

  base::Status send(const base::ContextPtr& ctx, sendOp::Kind kind, std::string text, base::Duration limit) {
    if (auto err = ctx->err()) return base::fail(*err);
    auto done = std::make_shared<Completion>();
    asio::post(io_, [this, op = sendOp{kind, std::move(text), limit, done}]() mutable {
      queue_.push_back(std::move(op));
      startNextSend();
    });
    return done->wait(ctx);
  }

  // ---- dialling (I/O thread) ----------------------------------------------

  void startDial(const std::shared_ptr<Completion>& done) {
    dialTimer_.expires_after(options_.dialLimit);
    dialTimer_.async_wait([this](const errorCode& ec) {
      if (!ec) abortDial(base::Error(fmt::format("timed out after {}", base::formatDuration(options_.dialLimit)),
                                     base::ErrorKind::DeadlineExceeded));
    });
    asio::co_spawn(io_, dialSteps(), [this, done](std::exception_ptr failure, base::Status status) {
      dialTimer_.cancel();
      if (failure) status = base::fail(dialError("dial", base::Error("unexpected failure")));
      done->finish(std::move(status));
    });
  }

  void abortDial(base::Error why) {
    if (dialAbort_ || dialed_) return;
    dialAbort_ = std::move(why);
    resolver_.cancel();
    breakConnection("dial aborted");
  }

  base::Error dialError(std::string_view step, base::Error cause) const {
    return base::Error::wrap(fmt::format("dial {}: {}", options_.endpoint.url, step), std::move(cause));
  }

  // The abort's reason when the dial was aborted, else the step's own error.
  base::Error stepFailure(std::string_view step, const errorCode& ec) const {
    if (dialAbort_) return dialError(step, *dialAbort_);
    return dialError(step, base::Error(describe(ec)));
  }

  asio::awaitable<base::Status> dialSteps() {
    const websocketEndpoint& endpoint = options_.endpoint;
    errorCode ec;
    auto onError = asio::redirect_error(asio::use_awaitable, ec);

    transport::StreamRoute route{endpoint.host, endpoint.port, proxy_, true};
    auto opened = co_await transport::openStream(socket(), resolver_, route);
    if (dialAbort_) co_return base::fail(dialError(proxy_ ? "connect through proxy" : "connect", *dialAbort_));
    if (!opened) co_return base::fail(base::Error::wrap(fmt::format("dial {}", endpoint.url), opened.error()));

    if constexpr (kIsTls<Stream>) {
      // The policy replaces this name with its own server name when it has one.
      if (!isIpAddress(endpoint.host)) SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), endpoint.host.c_str());
      co_await ws_->next_layer().async_handshake(ssl::stream_base::client, onError);
      if (ec || dialAbort_) {
        if (auto certificateError = notes_->clientCertificateError(); certificateError && !dialAbort_) {
          co_return base::fail(dialError("TLS handshake", *certificateError));
        }
        co_return base::fail(stepFailure("TLS handshake", ec));
      }
    }

    ws_->set_option(websocket::stream_base::decorator([headers = options_.headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    websocket::response_type response;
    co_await ws_->async_handshake(response, endpoint.hostHeader, endpoint.target, onError);
    if (ec == websocket::error::upgrade_declined && !dialAbort_) {
      co_return base::failf("Manager returned status {}: {}", response.result_int(),
                            dialError("upgrade", base::Error("websocket upgrade refused")).message());
    }
    if (ec || dialAbort_) co_return base::fail(stepFailure("upgrade", ec));

    dialed_ = true;
    ws_->read_message_max(options_.readLimit);
    ws_->auto_fragment(false);
    ws_->text(true);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) notePong(payload);
    });
    co_return base::Status();
  }

  // ---- reading (I/O thread) -----------------------------------------------

  void startRead(const std::shared_ptr<Completion>& done) {
    if (reading_) {
      done->finish(base::failf("a control message is already being read"));
      return;
    }
    reading_ = true;
    readBuffer_.consume(readBuffer_.size());
    ws_->async_read(readBuffer_, [this, done](const errorCode& ec, size_t) {
      reading_ = false;
      done->finish(ec ? base::fail(readError(ec)) : base::Status());
    });
  }

  base::Error readError(const errorCode& ec) const {
    if (ec == websocket::error::closed) {
      return base::errorf("Manager closed the control connection with status {}", ws_->reason().code);
    }
    if (broken_) return base::errorf("read control message: {}", *broken_);
    if (ec == websocket::error::message_too_big) {
      return base::errorf("read control message: message exceeds {} bytes", options_.readLimit);
    }
    return base::errorf("read control message: {}", describe(ec));
  }

  // ---- sending (I/O thread) -----------------------------------------------

  void startNextSend() {
    while (!sending_ && !queue_.empty()) {
      sendOp op = std::move(queue_.front());
      queue_.pop_front();
      if (op.done->abandoned()) {
        op.done->finish(base::fail(base::cancelledError()));
        continue;
      }
      if (broken_) {
        op.done->finish(base::failf("control connection is closed: {}", *broken_));
        continue;
      }
      startSend(std::move(op));
    }
  }

  void startSend(sendOp op) {
    sending_ = true;
    sendTimedOut_ = false;
    sendStarted_ = std::chrono::steady_clock::now();
    current_ = std::move(op);
    const uint64_t serial = ++sendSerial_;
    sendTimer_.expires_after(current_->limit);
    sendTimer_.async_wait([this, serial](const errorCode& ec) {
      if (ec || serial != sendSerial_ || !sending_) return;
      sendTimedOut_ = true;
      breakConnection(fmt::format("a send took longer than {}", base::formatDuration(current_->limit)));
    });

    auto finished = [this](const errorCode& ec, auto&&...) { onSent(ec); };
    switch (current_->kind) {
      case sendOp::Kind::Write:
        ws_->async_write(asio::buffer(current_->text), finished);
        break;
      case sendOp::Kind::Ping:
        ws_->async_ping(websocket::ping_data(current_->text.c_str()), finished);
        break;
      case sendOp::Kind::Close:
        ws_->async_close(websocket::close_reason(websocket::close_code::normal), finished);
        break;
    }
  }

  void onSent(const errorCode& ec) {
    sendTimer_.cancel();
    sendOp op = std::move(*current_);
    current_.reset();
    sending_ = false;
    if (ec) {
      op.done->finish(base::fail(sendError(op.kind, ec)));
    } else if (op.kind == sendOp::Kind::Ping) {
      awaitPong(std::move(op));
    } else {
      op.done->finish({});
    }
    startNextSend();
  }

  base::Error sendError(sendOp::Kind kind, const errorCode& ec) const {
    std::string_view what = kind == sendOp::Kind::Write  ? "write control message"
                            : kind == sendOp::Kind::Ping ? "ping control connection"
                                                         : "close control connection";
    if (sendTimedOut_) {
      return base::Error(fmt::format("{}: {}", what, base::deadlineExceededError().message()),
                         base::ErrorKind::DeadlineExceeded);
    }
    if (broken_) return base::errorf("{}: {}", what, *broken_);
    return base::errorf("{}: {}", what, describe(ec));
  }

  // The pong has what is left of the ping's limit.
  void awaitPong(sendOp op) {
    pong_ = pongWait{std::move(op.text), std::move(op.done)};
    const uint64_t serial = ++pongSerial_;
    pongTimer_.expires_at(sendStarted_ + op.limit);
    pongTimer_.async_wait([this, serial](const errorCode& ec) {
      if (ec || serial != pongSerial_ || !pong_) return;
      pong_->done->finish(base::fail(
          base::Error("ping control connection: no pong: context deadline exceeded", base::ErrorKind::DeadlineExceeded)));
      pong_.reset();
    });
  }

  void notePong(beast::string_view payload) {
    if (!pong_ || payload != pong_->payload) return;
    pongTimer_.cancel();
    pong_->done->finish({});
    pong_.reset();
  }

  // Closes the socket: every operation in flight ends, and so does the connection.
  void breakConnection(std::string why) {
    if (!broken_) broken_ = std::move(why);
    errorCode ignored;
    socket().close(ignored);
    if (pong_) {
      pong_->done->finish(base::failf("ping control connection: {}", *broken_));
      pong_.reset();
    }
  }

  const dialOptions options_;
  const std::optional<transport::ProxyServer> proxy_;
  std::shared_ptr<transport::HandshakeNotes> notes_;
  std::atomic<uint64_t> pingCounter_{0};

  // Declared first so that it outlives everything that uses it.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<ssl::context> tls_;
  std::unique_ptr<Stream> ws_;
  tcp::resolver resolver_{io_};
  asio::steady_timer dialTimer_{io_};
  asio::steady_timer sendTimer_{io_};
  asio::steady_timer pongTimer_{io_};

  // Touched only on the I/O thread (the read buffer also by the reader
  // between reads, while no read is pending).
  std::optional<base::Error> dialAbort_;
  bool dialed_ = false;
  std::optional<std::string> broken_;
  bool reading_ = false;
  beast::flat_buffer readBuffer_;
  std::deque<sendOp> queue_;
  bool sending_ = false;
  bool sendTimedOut_ = false;
  uint64_t sendSerial_ = 0;
  std::chrono::steady_clock::time_point sendStarted_;
  std::optional<sendOp> current_;
  std::optional<pongWait> pong_;
  uint64_t pongSerial_ = 0;

  std::thread thread_;  // last: started once everything above exists
};

template <typename Stream>
base::Result<std::shared_ptr<WebSocket>> dialWith(const base::ContextPtr& ctx, const dialOptions& options) {
  std::optional<ssl::context> tls;
  std::shared_ptr<transport::HandshakeNotes> notes;
  std::shared_ptr<connection<Stream>> conn;
  auto proxy = options.proxies.proxyFor(options.endpoint.secure ? "wss" : "ws", options.endpoint.host,
                                        options.endpoint.port);
  if (!proxy) return base::fail(base::Error::wrap(fmt::format("dial {}", options.endpoint.url), proxy.error()));
  try {
    if constexpr (kIsTls<Stream>) {
      tls.emplace(ssl::context::tls_client);
      notes = std::make_shared<transport::HandshakeNotes>();
      auto applied = transport::applyTlsPolicy(tls->native_handle(), options.tls, options.endpoint.host, notes);
      if (!applied) return base::fail(base::Error::wrap(fmt::format("dial {}", options.endpoint.url), applied.error()));
    }
    conn = std::make_shared<connection<Stream>>(options, std::move(*proxy), std::move(tls), std::move(notes));
  } catch (const std::exception& err) {
    return base::failf("dial {}: {}", options.endpoint.url, err.what());
  }
  if (auto dialed = conn->dial(ctx); !dialed) return base::fail(dialed.error());
  return conn;
}

}  // namespace

base::Result<std::shared_ptr<WebSocket>> WebSocket::dial(const base::ContextPtr& ctx, const dialOptions& options) {
  if (options.endpoint.secure) {
    if (!options.tls) return base::failf("dial {}: no TLS policy", options.endpoint.url);
    return dialWith<tlsStream>(ctx, options);
  }
  return dialWith<plainStream>(ctx, options);
}

}  // namespace control::internal
