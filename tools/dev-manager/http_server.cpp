/*
 * Serves HTTP/1.1 with Asio coroutines. One accept loop starts a coroutine per connection, which
 * completes the TLS handshake where configured and then reads requests one after another. Each
 * request is converted, run on the worker pool and answered from the network threads, while an
 * upgrade on the websocket route hands the whole stream to a session. Connections have a strand
 * each, but handlers of different connections run at the same time, so the shared handler must
 * allow concurrent calls.
 */
#include "dev-manager/http_server.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/logger.h"
#include "dev-manager/internal/tls_server_context.h"
#include "dev-manager/internal/websocket_session.h"

namespace devmanager {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeTimeout = 10s;
constexpr auto kHeaderTimeout = 10s;
constexpr auto kBodyTimeout = 60s;
// Per piece written, so large files may take as long as they need.
constexpr auto kWriteTimeout = 60s;
constexpr auto kShutdownTimeout = 5s;
// After refusing a request whose body is still arriving, its rest is read
// and dropped for a while: closing with unread input would reset the
// connection before the client has read the refusal.
constexpr auto kDrainTimeout = 2s;
// 64 MiB; the drain ends at this amount or at kDrainTimeout, whichever comes first.
constexpr size_t kDrainLimit = 64 << 20;
constexpr size_t kHeaderLimit = 16 << 10;

using plainStream = beast::tcp_stream;
using tlsStream = beast::ssl_stream<beast::tcp_stream>;
using beastRequest = http::request<http::string_body>;

// Segments and query parameters come out percent-decoded: "/a%20b/c?x=1" gives the segments "a b"
// and "c" and the pair x, 1. The body is moved out of the message, but its headers stay, as a
// websocket upgrade still needs them.
base::Result<httpRequest> convertRequest(beastRequest& message, const std::string& peerKey) {
  auto target = boost::urls::parse_origin_form(message.target());
  if (!target) return base::failf("request target is not a valid path");
  httpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (auto segment : target->segments()) request.segments.push_back(std::string(segment));
  for (auto param : target->params()) request.query.emplace_back(std::string(param.key), std::string(param.value));
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  request.clientPublicKey = peerKey;
  return request;
}

// A handler's exception must not take the connection's coroutine down
// with it, so it becomes a 500 here.
asio::awaitable<httpReply> invokeHandler(const std::function<httpReply(const httpRequest&)>* handler,
                                         httpRequest request) {
  try {
    co_return (*handler)(request);
  } catch (const std::exception& e) {
    co_return errorReply(500, std::string("internal error: ") + e.what());
  } catch (...) {
    co_return errorReply(500, "internal error");
  }
}

// The status for a request Beast could not parse, or 0 when the connection
// simply ended or timed out (nobody is left to answer).
int parseFailureStatus(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  // The error code is made only to get at its category: any other error of Beast's HTTP parser
  // counts as a malformed request. Socket errors and timeouts belong to other categories and fall
  // through to 0.
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return 400;
  return 0;
}

// Sends a reply held in memory. A failed or timed-out write throws, which unwinds to
// serveConnection and ends the connection.
template <class Stream>
asio::awaitable<void> writeString(Stream& stream, httpReply reply, unsigned version, bool keepAlive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  response.set(http::field::content_type, reply.contentType);
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(keepAlive);
  response.body() = std::move(reply.body);
  response.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  co_await http::async_write(stream, response, asio::use_awaitable);
}

// Sends either the body text or, when filePath is set, the file it names. The file is opened
// before anything is written, so a failure can still become a proper 404 or 500.
template <class Stream>
asio::awaitable<void> writeReply(Stream& stream, httpReply reply, unsigned version, bool keepAlive) {
  if (reply.filePath.empty()) {
    co_await writeString(stream, std::move(reply), version, keepAlive);
    co_return;
  }
  http::response<http::file_body> response{static_cast<http::status>(reply.status), version};
  beast::error_code ec;
  response.body().open(reply.filePath.c_str(), beast::file_mode::scan, ec);
  if (ec) {
    int status = ec == beast::errc::no_such_file_or_directory ? 404 : 500;
    co_await writeString(stream, errorReply(status, "open object: " + ec.message()), version, keepAlive);
    co_return;
  }
  response.set(http::field::content_type, reply.contentType);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  // Writing through a serializer in pieces lets the deadline be renewed for each piece, and keeps
  // the file from being loaded whole.
  http::response_serializer<http::file_body> serializer{response};
  while (!serializer.is_done()) {
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    co_await http::async_write_some(stream, serializer, asio::use_awaitable);
  }
}

template <class Stream>
asio::awaitable<void> drainBriefly(Stream& stream) {
  std::vector<char> sink(64 << 10);
  size_t drained = 0;
  // Set once for the whole drain and not renewed per read, so a client that trickles bytes cannot
  // hold the connection longer.
  beast::get_lowest_layer(stream).expires_after(kDrainTimeout);
  while (drained < kDrainLimit) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
}

// Closes only the sending side, so the client sees the end of the stream after the last reply.
// Nothing is awaited; it is a coroutine so that the templates can treat both stream types alike.
asio::awaitable<void> closeGracefully(plainStream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

// Sends the TLS close notification and waits for the peer's, within its own deadline. Errors are
// dropped because the connection ends either way.
asio::awaitable<void> closeGracefully(tlsStream& stream) {
  beast::get_lowest_layer(stream).expires_after(kShutdownTimeout);
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// Everything the running server owns. Member order matters: settings is filled before handlers
// reads its thread count, and on destruction io goes before tls, so connection coroutines still
// held by io die while their TLS context exists. It stays at one heap address, since threads and
// coroutines keep pointers to it.
struct httpServer::impl {
  serverSettings settings;
  std::unique_ptr<ssl::context> tls;  // outlives the connections that use it
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::thread_pool handlers;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  std::atomic<bool> stopped{false};

  explicit impl(serverSettings s) : settings(std::move(s)), handlers(settings.handlerThreads) {}

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // Each accepted socket gets its own strand, so one connection's reads, writes and timers
      // never run at the same time even with several network threads.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (stopped || !acceptor.is_open()) co_return;
        // Out of descriptors, most likely: give connections time to end.
        asio::steady_timer pause(io, 100ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::co_spawn(socket.get_executor(), serveConnection(std::move(socket)), asio::detached);
    }
  }

  // Owns the connection for its whole life. Plain connections are served with an empty peer key;
  // under TLS the key comes from the verified client certificate and holds for all requests on the
  // connection.
  asio::awaitable<void> serveConnection(tcp::socket socket) {
    try {
      plainStream stream(std::move(socket));
      if (!tls) {
        co_await serveRequests(stream, {});
        co_return;
      }
      tlsStream secure(std::move(stream), *tls);
      beast::get_lowest_layer(secure).expires_after(kHandshakeTimeout);
      co_await secure.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      co_await serveRequests(secure, internal::verifiedPeerKey(secure.native_handle()));
    } catch (const std::exception&) {
      // The peer went away, timed out or failed the handshake: nobody to tell.
    }
  }

  template <class Stream>
  asio::awaitable<void> serveRequests(Stream& stream, std::string peerKey) {
    // Lives outside the loop because a read may already bring in the start of the next request,
    // which would be lost with a buffer per request.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kRequestBodyLimit);
      // On a kept-alive connection this also limits the wait for the next request, so an idle
      // client is dropped after ten seconds.
      beast::get_lowest_layer(stream).expires_after(kHeaderTimeout);
      auto [headerError, headerSize] =
          co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      beast::error_code ec = headerError;
      if (!ec) {
        beast::get_lowest_layer(stream).expires_after(kBodyTimeout);
        auto [bodyError, bodySize] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        ec = bodyError;
      }
      if (ec) {
        if (int status = parseFailureStatus(ec); status != 0) {
          std::string message = status == 413 ? "request body exceeds 4 MiB" : "malformed request: " + ec.message();
          // No request was completed, so there is no version to echo and HTTP/1.1 is assumed. The
          // connection cannot go on, as the position of the next request is unknown.
          co_await writeString(stream, errorReply(status, message), 11, false);
          co_await drainBriefly(stream);
          co_await closeGracefully(stream);
        }
        co_return;
      }
      beastRequest message = parser.release();
      bool keepAlive = message.keep_alive();
      unsigned version = message.version();
      auto request = convertRequest(message, peerKey);
      if (!request) {
        co_await writeString(stream, errorReply(400, request.error().message()), version, false);
        break;
      }
      const auto& route = settings.websocket;
      // Compares decoded segments, so an encoded spelling of the path matches too. An upgrade for
      // another path goes to the ordinary handler.
      if (route && beast::websocket::is_upgrade(message) && request->segments == route->segments) {
        // Runs on the network thread, unlike the handler, so it should not block.
        auto decision = route->authorize(*request);
        if (auto* refusal = std::get_if<httpReply>(&decision)) {
          co_await writeString(stream, std::move(*refusal), version, false);
          break;
        }
        // The session takes over the stream, which is why this branch returns instead of breaking:
        // closing below would touch a moved-from stream.
        auto session = std::make_shared<internal::websocketSession<Stream>>(std::move(stream), route->idleLimit);
        co_await session->run(std::move(message), *route, std::get<std::string>(decision));
        co_return;
      }
      // The handler runs on the worker pool while this coroutine is suspended, then the reply is
      // written back on the connection's strand. The next request is not read until then, so
      // replies keep the order of requests.
      httpReply reply = co_await asio::co_spawn(handlers, invokeHandler(&settings.handler, std::move(*request)),
                                                asio::use_awaitable);
      co_await writeReply(stream, std::move(reply), version, keepAlive);
      if (!keepAlive) break;
    }
    co_await closeGracefully(stream);
  }
};

// Prepares TLS first, then binds, and starts threads last, so a failure in either leaves no thread
// to clean up.
base::Result<std::unique_ptr<httpServer>> httpServer::start(serverSettings settings) {
  auto state = std::make_unique<impl>(std::move(settings));
  if (state->settings.tls) {
    auto context = internal::makeTlsServerContext(*state->settings.tls);
    if (!context) return base::fail(context.error());
    state->tls = std::move(*context);
  }
  const listenAddress& listen = state->settings.listen;
  try {
    tcp::endpoint endpoint(asio::ip::make_address(listen.addr.toString()), listen.port);
    state->acceptor.open(endpoint.protocol());
    // A restart on the same port must not wait for old connections to drain.
    state->acceptor.set_option(asio::socket_base::reuse_address(true));
    state->acceptor.bind(endpoint);
    state->acceptor.listen();
    // Read back from the socket because port 0 asks the system to choose one; port() and url()
    // report the real number.
    state->port = state->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return base::failf("listen on {}: {}", listenURL("tcp", listen.addr, listen.port), e.what());
  }
  // The accept loop is queued before the threads start. With no work pending, run() would return
  // at once and the threads would end.
  asio::co_spawn(state->io, state->acceptLoop(), asio::detached);
  // At least one thread runs even when networkThreads is 0.
  for (size_t i = 0; i < std::max<size_t>(1, state->settings.networkThreads); ++i) {
    state->threads.emplace_back([io = &state->io] { io->run(); });
  }
  return std::unique_ptr<httpServer>(new httpServer(std::move(state)));
}

httpServer::httpServer(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

httpServer::~httpServer() { stop(); }

uint16_t httpServer::port() const { return impl_->port; }

std::string httpServer::url() const {
  return listenURL(impl_->tls ? "https" : "http", impl_->settings.listen.addr, impl_->port);
}

// Only the first call does the work; a concurrent second call returns without waiting. It joins
// the network threads and the worker pool, so it must not be called from a handler or a websocket
// callback running on one of them. Requests still in progress get no reply.
void httpServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
  // No thread runs the io_context any more, so the acceptor is ours to close.
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  // Handlers still running finish first; their completions land in the
  // stopped io_context and are destroyed with it.
  impl_->handlers.join();
}

}  // namespace devmanager
