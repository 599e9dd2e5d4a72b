/*
 * Answers HTTP requests, over TLS when a certificate is given, on one thread that runs an
 * io_context with a coroutine for each connection. A connection loops through read, handler and
 * reply until keep-alive ends or an operation fails. stop() posts its work to that thread: it
 * closes the acceptor and runs each connection's closer, pending operations then fail, the
 * coroutines finish, and run() returns so the thread can be joined. What other threads read while
 * it runs is kept behind a mutex or in an atomic.
 */
#include "support/https_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// 64 << 20 is 67108864 bytes. A larger body makes the read fail, which ends the connection without
// a reply.
constexpr size_t kBodyLimit = 64 << 20;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values, which a plain char can hold, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Returns the key in DER form, or an empty string when the client sent no certificate. The get0
// calls lend their pointers, so nothing is freed here.
std::string peerPublicKey(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return {};
  EVP_PKEY* key = X509_get0_pubkey(cert);
  int length = key != nullptr ? i2d_PUBKEY(key, nullptr) : 0;
  if (length <= 0) return {};
  std::string der(static_cast<size_t>(length), '\0');
  // The first i2d_PUBKEY call only measures; the second writes and moves the pointer it is given
  // past the end, so it gets a separate variable.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_PUBKEY(key, &out);
  return der;
}

// OpenSSL gives null when the client named no server, and a std::string must not be built from
// null.
std::string requestedServerName(SSL* ssl) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

struct TlsPeer {
  std::string publicKey;
  std::string serverName;
};

std::unique_ptr<ssl::context> serverTls(const HttpsServerOptions& options) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  tls->use_certificate_chain(asio::buffer(options.certPem));
  tls->use_private_key(asio::buffer(options.keyPem), ssl::context::pem);
  if (!options.clientCaPem.empty()) {
    tls->add_certificate_authority(asio::buffer(options.clientCaPem));
    // verify_peer alone would let a client without a certificate through; the second flag makes
    // the handshake fail for it.
    tls->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  // Zero leaves the library's own maximum in place.
  if (options.maxTlsVersion != 0) SSL_CTX_set_max_proto_version(tls->native_handle(), options.maxTlsVersion);
  return tls;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

struct HttpsServer::Impl {
  HttpsServerOptions options;
  Handler handler;
  asio::io_context io{1};
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;
  std::atomic<size_t> connections{0};

  mutable std::mutex keysMutex;
  std::vector<std::string> clientKeys;

  // Touched only on the server thread.
  bool stopping = false;
  // Each connection takes a fresh number, so erasing an entry cannot hit that of another
  // connection.
  uint64_t nextConnection = 0;
  // The closers hold references to locals of serve(), so an entry must not outlive the coroutine
  // that added it.
  std::map<uint64_t, std::function<void()>> closers;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      try {
        co_await acceptor.async_accept(socket, use_awaitable);
      } catch (const std::exception&) {
        co_return;  // closed by stop()
      }
      // Counted before the handshake, so connections that fail TLS are included.
      ++connections;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // A connection accepted just before a stop may start here after the closers have run. Nothing
    // would then close it, and stop() would wait in join().
    if (stopping) co_return;
    uint64_t id = nextConnection++;
    asio::steady_timer stall(io);
    try {
      if (tls) {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        // Registered before the handshake, so a peer that stays silent during it can still be cut
        // off.
        closers[id] = [&stream, &stall] { close(stream.next_layer(), stall); };
        co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
        TlsPeer peer{peerPublicKey(stream.native_handle()), requestedServerName(stream.native_handle())};
        if (!peer.publicKey.empty()) {
          std::lock_guard lock(keysMutex);
          // Added once per connection, so a client that reconnects with the same key appears
          // again.
          clientKeys.push_back(peer.publicKey);
        }
        co_await serveRequests(stream, peer, stall);
      } else {
        closers[id] = [&socket, &stall] { close(socket, stall); };
        TlsPeer none;
        co_await serveRequests(socket, none, stall);
      }
    } catch (const std::exception&) {
      // The peer went away, the handshake failed, or the server stopped.
    }
    // The TLS stream is already destroyed here, but no suspension lies between its end and this
    // erase, so the stop task cannot run a closer with a dangling reference.
    closers.erase(id);
  }

  // Closing the socket aborts its pending reads and writes, but a stalled reply waits on the
  // timer, which has to be cancelled separately. Errors are ignored because the peer may be gone
  // already.
  static void close(tcp::socket& socket, asio::steady_timer& stall) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    stall.cancel();
  }

  template <typename Stream>
  asio::awaitable<void> serveRequests(Stream& stream, const TlsPeer& peer, asio::steady_timer& stall) {
    // Kept across the loop because a read may take in the start of the next request. The parser is
    // made anew each time, as it serves for one message only.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      co_await http::async_read(stream, buffer, parser, use_awaitable);
      http::request<http::string_body> message = parser.release();

      HttpRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(message.body());
      request.clientPublicKey = peer.publicKey;
      request.tlsServerName = peer.serverName;
      // Runs on the server thread, so a slow handler holds up the other connections too. A
      // std::exception from it ends this connection without a reply.
      HttpReply reply = handler(request);

      http::response<http::string_body> response;
      response.version(message.version());
      response.result(static_cast<unsigned>(reply.status));
      // insert() keeps earlier fields of the same name, so a handler can send a header more than
      // once.
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = std::move(reply.body);
      response.keep_alive(message.keep_alive());
      // Works out the length header from the body, so the body has to be in place first.
      response.prepare_payload();

      // The header announces the full body, but only part of it follows: with 10 bytes and a stall
      // after 4, the client is told 10, gets 4 and then waits. A value above the body size is
      // capped, so the whole body goes out before the stall.
      if (reply.stallAfterBytes) {
        http::response_serializer<http::string_body> serializer(response);
        co_await http::async_write_header(stream, serializer, use_awaitable);
        size_t sent = std::min(*reply.stallAfterBytes, response.body().size());
        co_await asio::async_write(stream, asio::buffer(response.body().data(), sent), use_awaitable);
        // A stop that ran while the write completed found no wait to cancel.
        if (stopping) co_return;
        // This time is not reached in practice; the wait ends when close() cancels it, which
        // throws and is caught in serve().
        stall.expires_at(asio::steady_timer::time_point::max());
        co_await stall.async_wait(use_awaitable);
        co_return;
      }
      co_await http::async_write(stream, response, use_awaitable);
      if (!response.keep_alive()) co_return;
    }
  }
};

HttpsServer::HttpsServer(HttpsServerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  // Certificate and socket errors come out as one exception type. The thread has not started yet,
  // so there is nothing to join on this path.
  try {
    if (!impl_->options.certPem.empty()) impl_->tls = serverTls(impl_->options);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("start test HTTP server: ") + e.what());
  }
  // Queued before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::stop() {
  // After the first stop the thread is no longer joinable, so the destructor may follow an
  // explicit stop. Do not call this from the handler: it would join its own thread.
  if (!impl_->thread.joinable()) return;
  // stopping and closers have no lock, so they are changed on the server thread. Aborted
  // operations complete later through the context, so no entry is erased while this loop walks the
  // map.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->stopping = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& [id, close] : impl->closers) close();
  });
  impl_->thread.join();
}

uint16_t HttpsServer::port() const { return impl_->port; }

// The path is appended unchanged, so it should bring its own leading slash.
std::string HttpsServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

std::vector<std::string> HttpsServer::clientPublicKeys() const {
  std::lock_guard lock(impl_->keysMutex);
  return impl_->clientKeys;
}

size_t HttpsServer::connectionCount() const { return impl_->connections; }

}  // namespace testsupport
