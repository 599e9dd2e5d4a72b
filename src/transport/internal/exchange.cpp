/*
 * Performs one HTTP request on a private I/O loop. runExchange checks the input and picks a proxy,
 * then exchange::run drives the coroutine steps() through dialling, optional TLS and converse(),
 * which writes the request and streams the answer to the handler. Timers and outside cancellations
 * all end in exchange::abort(), which records the first reason and closes the socket, so the
 * pending operation fails and the coroutine reports that reason.
 */
#include "transport/internal/exchange.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <mutex>

#include "base/header_value.h"
#include "base/timeutil.h"
#include "transport/internal/request_target.h"
#include "transport/stream_dial.h"

namespace transport::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using errorCode = boost::system::error_code;
using Clock = HttpTransport::Clock;
using Flow = HttpTransport::Flow;

// Dial, proxy tunnel and TLS set-up have a limit of their own, even when the
// request as a whole has none.
constexpr auto kConnectLimit = std::chrono::seconds(30);
// 1 << 20 is 1,048,576 bytes, granted afresh to each response head, informational ones included.
constexpr uint32_t kHeaderLimit = 1 << 20;
// Body bytes handed to the handler at most per call.
constexpr size_t kChunkSize = 64 * 1024;

// Parses the text without a name lookup. IP literals must be told apart because the TLS server
// name extension carries DNS names only.
bool isIpAddress(const std::string& host) {
  errorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// For these methods an empty body is still announced with Content-Length: 0, while an empty GET
// sends no length. The comparison is case-sensitive.
bool alwaysHasBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

class exchange;

// Lets a cancellation, which may come on any thread and even after the
// exchange ended, reach the I/O loop without touching a dead exchange.
class waker {
 public:
  explicit waker(exchange* target) : target_(target) {}
  void abort(base::Error why);
  void disarm() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_; null once the exchange may no longer be reached.
  exchange* target_;
};

// Serves a single run(): abort_ is never reset and io_ is never restarted. Request, policy and
// handler are held by reference and must outlive it.
class exchange {
 public:
  exchange(const Request& request, RequestTarget target, std::optional<ProxyServer> proxy,
           const std::shared_ptr<const TlsPolicy>& policy, const HttpTransport::ResponseHandler& handler)
      : request_(request), target_(std::move(target)), proxy_(std::move(proxy)), policy_(policy), handler_(handler) {}

  // Blocks the caller until the loop has no work left, so the handler's callbacks run on the
  // calling thread.
  base::Result<int> run(const base::ContextPtr& ctx, std::optional<Clock::time_point> deadline) {
    if (deadline && Clock::now() >= *deadline) return base::fail(base::deadlineExceededError());
    if (deadline) {
      deadlineTimer_.expires_at(*deadline);
      deadlineTimer_.async_wait([this](const errorCode& ec) {
        // Cancelling the timer also completes this wait, but with an error code, so only a real
        // expiry aborts.
        if (!ec) abort(base::deadlineExceededError());
      });
    }
    std::optional<base::Result<int>> result;
    asio::co_spawn(io_, steps(), [this, &result](std::exception_ptr failure, base::Result<int> outcome) {
      // An exception that escapes the coroutine, for instance from a handler, becomes an ordinary
      // error here.
      result = failure ? base::failf("HTTP exchange failed unexpectedly") : std::move(outcome);
      // A pending timer counts as work: without these cancels io_.run() would go on blocking after
      // the result is known, until the timers expired.
      deadlineTimer_.cancel();
      connectTimer_.cancel();
    });
    // The callback shares ownership of the waker, so a late cancellation still finds a live
    // object, with a null target after disarm().
    auto wake = std::make_shared<waker>(this);
    {
      base::CancelRegistration onCancel(ctx, [wake, ctx] { wake->abort(ctx->errOrCancelled()); });
      io_.run();
    }
    wake->disarm();
    // The loop runs dry only after the coroutine's completion handler, so result is set by now.
    return std::move(*result);
  }

  // Any thread.
  void post(base::Error why) {
    // Queued rather than run in place, because the socket, resolver and abort_ are used by the I/O
    // thread without a lock.
    asio::post(io_, [this, why = std::move(why)]() mutable { abort(std::move(why)); });
  }

 private:
  // I/O thread. Every operation in flight ends with an error; the abort's
  // reason is what the request reports.
  void abort(base::Error why) {
    // The first reason wins: a cancellation arriving just after the deadline fired still reports
    // the deadline.
    if (abort_) return;
    abort_ = std::move(why);
    // A name lookup waits on the resolver and later steps wait on the socket, so both have to be
    // stopped.
    resolver_.cancel();
    errorCode ignored;
    socket_.close(ignored);
  }

  // After an abort, ec merely says that the operation was cancelled, so the recorded reason takes
  // precedence.
  base::Error failure(std::string_view step, const errorCode& ec) const {
    if (abort_) return *abort_;
    return base::errorf("{}: {}", step, describeSystemError(ec));
  }

  asio::awaitable<base::Result<int>> steps() {
    if (abort_) co_return base::fail(*abort_);
    // One budget for dialling and handshake together: if the route takes 10 seconds to open, 20
    // remain for TLS.
    connectTimer_.expires_after(kConnectLimit);
    connectTimer_.async_wait([this](const errorCode& ec) {
      if (!ec) {
        abort(base::Error(fmt::format("connection not set up within {}", base::formatDuration(kConnectLimit)),
                          base::ErrorKind::DeadlineExceeded));
      }
    });
    StreamRoute route{target_.host, target_.port, proxy_, target_.secure};
    auto opened = co_await openStream(socket_, resolver_, route);
    // Tested before the outcome, since an abort can surface as a dial error or arrive just as the
    // dial succeeds.
    if (abort_) co_return base::fail(*abort_);
    if (!opened) co_return base::fail(opened.error());
    if (!target_.secure) {
      // The set-up limit ends here, so a slow response body is not cut off at 30 seconds.
      connectTimer_.cancel();
      co_return co_await converse(socket_);
    }

    if (auto ready = prepareTls(); !ready) co_return base::fail(ready.error());
    errorCode ec;
    co_await tls_->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    connectTimer_.cancel();
    if (abort_) co_return base::fail(*abort_);
    if (ec) co_return base::fail(handshakeError(ec));
    co_return co_await converse(*tls_);
  }

  base::Status prepareTls() {
    try {
      auto shared = sharedTlsContext(policy_, target_.host);
      if (!shared) return base::fail(shared.error());
      tlsContext_ = std::move(*shared);
      notes_ = std::make_shared<HandshakeNotes>();
      // The stream borrows socket_, so abort() closing that socket also ends TLS operations in
      // flight.
      tls_.emplace(socket_, *tlsContext_);
      attachConnectionState(tls_->native_handle(), policy_, notes_);
    } catch (const std::exception& e) {
      return base::failf("set up TLS: {}", e.what());
    }
    // The policy's server name, when it has one, replaces this at the handshake.
    if (!isIpAddress(target_.host)) SSL_set_tlsext_host_name(tls_->native_handle(), target_.host.c_str());
    return {};
  }

  // Prefers the most specific cause: a recorded client certificate error is returned alone.
  // Otherwise a failed peer verification is appended, because the handshake's error code does not
  // say what was wrong with the certificate.
  base::Error handshakeError(const errorCode& ec) {
    if (auto certificateError = notes_->clientCertificateError()) return *certificateError;
    std::string text = "TLS handshake: " + describeSystemError(ec);
    long verified = SSL_get_verify_result(tls_->native_handle());
    if (verified != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verified));
    return base::Error(std::move(text));
  }

  template <typename Stream>
  asio::awaitable<base::Result<int>> converse(Stream& stream) {
    errorCode ec;
    // Errors land in ec instead of being thrown. Each await overwrites ec, so it has to be checked
    // before the next one.
    auto onError = asio::redirect_error(asio::use_awaitable, ec);
    {
      auto message = requestMessage();
      co_await http::async_write(stream, message, onError);
      if (abort_ || ec) co_return base::fail(failure("write request", ec));
    }

    // An upper bound, not an up-front allocation: 1,048,576 + 65,536 = 1,114,112 bytes, leaving
    // room for body bytes that arrive together with a very large head.
    beast::flat_buffer buffer(kHeaderLimit + kChunkSize);
    std::optional<http::response_parser<http::buffer_body>> parser;
    do {  // informational answers (100 Continue, ...) precede the real one
      // A parser handles one message, so each round needs a new one with its limits set again. The
      // buffer is kept because it may already hold the start of the next message.
      parser.emplace();
      parser->header_limit(kHeaderLimit);
      // Lifts Beast's default cap on body size; a handler that wants a limit returns Stop or an
      // error.
      parser->body_limit(boost::none);
      // An answer to HEAD may state a Content-Length yet has no body; without this the parser
      // would wait for bytes that never come.
      if (request_.method == "HEAD") parser->skip(true);
      co_await http::async_read_header(stream, buffer, *parser, onError);
      if (abort_ || ec) co_return base::fail(failure("read response", ec));
    } while (parser->get().result_int() < 200 && parser->get().result_int() != 101);

    // A 100 followed by a 200 yields 200. A 101 counts as final, since the connection then leaves
    // HTTP.
    const int status = parser->get().result_int();
    ResponseHead head{status, {}};
    for (const auto& field : parser->get()) {
      head.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    auto flow = handler_.onHead(head);
    if (!flow) co_return base::fail(flow.error());
    // The body can stay unread because the connection serves no further request.
    if (*flow == Flow::Stop) co_return status;

    std::unique_ptr<char[]> chunk(new char[kChunkSize]);
    while (!parser->is_done()) {
      auto& body = parser->get().body();
      // buffer_body owns no storage, so the chunk is lent to it again on each pass; the parser
      // lowers size as it fills the space.
      body.data = chunk.get();
      body.size = kChunkSize;
      co_await http::async_read_some(stream, buffer, *parser, onError);
      // Reports a full chunk, not a failure; the next pass offers the space again.
      if (ec == http::error::need_buffer) ec = {};
      if (ec == ssl::error::stream_truncated) ec = endWithoutCloseNotify(*parser);
      if (abort_ || ec) co_return base::fail(failure("read response body", ec));
      // size now holds the space left over: 61,440 remaining of 65,536 means 4,096 bytes arrived.
      const size_t received = kChunkSize - body.size;
      // A read may consume only framing, such as a chunk-size line, and produce no body bytes.
      if (received == 0) continue;
      flow = handler_.onBody(std::string_view(chunk.get(), received));
      if (!flow) co_return base::fail(flow.error());
      if (*flow == Flow::Stop) break;
    }
    co_return status;
  }

  // Many servers close a TLS connection without close_notify; that ends a
  // body that runs until the connection closes, and is an error otherwise.
  static errorCode endWithoutCloseNotify(http::response_parser<http::buffer_body>& parser) {
    // With chunked coding or a stated length the parser knows that more was due, so the early
    // close is a truncation.
    if (parser.chunked() || parser.content_length()) return ssl::error::stream_truncated;
    errorCode ec;
    // Completes the message, so is_done() ends the read loop once the bytes of this pass are
    // delivered.
    parser.put_eof(ec);
    return ec;
  }

  http::request<http::span_body<const char>> requestMessage() const {
    http::request<http::span_body<const char>> message;
    message.method_string(request_.method);
    bool viaPlainProxy = proxy_ && !target_.secure;
    // A proxy without a tunnel learns the destination from the request line, so it gets the
    // absolute form.
    message.target(viaPlainProxy ? target_.absolute : target_.origin);
    message.version(11);
    message.set(http::field::host, target_.hostHeader);
    // insert() keeps repeated names as separate fields, where set() would leave only the last.
    for (const auto& header : request_.headers) message.insert(header.name, header.value);
    // The caller's own Authorization wins; one with an empty value counts as absent and is
    // replaced.
    if (!target_.basicAuth.empty() && headerValue(request_.headers, "Authorization").empty()) {
      message.set(http::field::authorization, target_.basicAuth);
    }
    // For a secure target this message goes to the origin server, which must not see the proxy's
    // credentials.
    if (viaPlainProxy) {
      if (std::string credentials = proxy_->authorization(); !credentials.empty()) {
        message.set(http::field::proxy_authorization, credentials);
      }
    }
    // No connection is ever used twice; a caller's own Connection header
    // (an upgrade) stays as given.
    if (headerValue(request_.headers, "Connection").empty()) message.set(http::field::connection, "close");
    // Only a view of the caller's bytes, which must stay in place until the write completes.
    message.body() = boost::span<const char>(request_.body.data(), request_.body.size());
    if (!request_.body.empty() || alwaysHasBody(request_.method)) message.content_length(request_.body.size());
    return message;
  }

  const Request& request_;
  const RequestTarget target_;
  const std::optional<ProxyServer> proxy_;
  const std::shared_ptr<const TlsPolicy>& policy_;
  const HttpTransport::ResponseHandler& handler_;

  // Declared before the I/O objects, so that it is destroyed after them.
  asio::io_context io_{1};
  tcp::resolver resolver_{io_};
  tcp::socket socket_{io_};
  asio::steady_timer deadlineTimer_{io_};
  asio::steady_timer connectTimer_{io_};
  std::shared_ptr<ssl::context> tlsContext_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  std::shared_ptr<HandshakeNotes> notes_;
  // Set on the I/O thread and checked after each await in steps() and converse().
  std::optional<base::Error> abort_;
};

void waker::abort(base::Error why) {
  // Holding the lock across the post keeps disarm() from returning, and the exchange from being
  // destroyed, while another thread is still using it.
  std::lock_guard lock(mutex_);
  if (target_ != nullptr) target_->post(std::move(why));
}

// The last stop before the wire for values a caller took from an answer
// (a Manager's token): a CR or LF would start a header of its own.
base::Status checkHeaderValues(const Headers& headers) {
  for (const auto& header : headers) {
    if (auto checked = base::checkHeaderValue("value of " + header.name, header.value); !checked) return checked;
  }
  return {};
}

}  // namespace

base::Result<int> runExchange(const base::ContextPtr& ctx, const Request& request,
                              std::optional<Clock::time_point> deadline, const std::shared_ptr<const TlsPolicy>& policy,
                              const ProxySettings& proxies, const HttpTransport::ResponseHandler& handler) {
  // An already finished context, a bad header value or an unusable URL is refused before any
  // connection is opened.
  if (ctx->done()) return base::fail(ctx->errOrCancelled());
  if (auto checked = checkHeaderValues(request.headers); !checked) return base::fail(checked.error());
  auto target = parseRequestTarget(request.url);
  if (!target) return base::fail(target.error());
  auto proxy = proxies.proxyFor(target->scheme, target->host, target->port);
  if (!proxy) return base::fail(proxy.error());
  // Can live on the stack because run() returns only after the loop has ended and the waker is
  // disarmed.
  exchange one(request, std::move(*target), std::move(*proxy), policy, handler);
  return one.run(ctx, deadline);
}

}  // namespace transport::internal
