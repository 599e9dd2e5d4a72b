// The fake Manager of the control tests (see fake_manager.h); no tests here.
#include "control/fake_manager.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <list>
#include <stdexcept>
#include <thread>
#include <vector>

namespace control::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using errorCode = boost::system::error_code;

// The wait also wakes when the connection ends, so a test need not sit out the timeout. Messages
// are checked before the end, so those that arrived ahead of a close are still handed out, one per
// call.
std::optional<std::string> fakeConnection::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(inbox_->mutex);
  inbox_->changed.wait_for(lock, timeout, [&] { return !inbox_->messages.empty() || inbox_->ended; });
  if (inbox_->messages.empty()) return std::nullopt;
  std::string message = std::move(inbox_->messages.front());
  inbox_->messages.pop_front();
  return message;
}

// Returns a copy and leaves the stored value in place, so repeated calls give the same answer.
std::optional<closeInfo> fakeConnection::waitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(inbox_->mutex);
  inbox_->changed.wait_for(lock, timeout, [&] { return inbox_->ended.has_value(); });
  return inbox_->ended;
}

size_t fakeConnection::pings() const {
  std::lock_guard lock(inbox_->mutex);
  return inbox_->pings;
}

namespace {

// The lookup ignores case, as HTTP field names do; a missing field and an empty one both give an
// empty string.
std::string fieldOf(const http::request<http::string_body>& request, std::string_view name) {
  auto it = request.find(name);
  return it == request.end() ? std::string() : std::string(it->value());
}

// The server side of one websocket, alive while its coroutine runs.
template <typename Stream>
class serverSocket : public std::enable_shared_from_this<serverSocket<Stream>> {
 public:
  // Passes its arguments on to the stream, so one class serves both the plain socket and the TLS
  // one, which also needs the context.
  template <typename... Args>
  explicit serverSocket(Args&&... args) : ws(std::forward<Args>(args)...) {}

  // Called on the server thread.
  void send(std::string text) {
    // A websocket stream allows one write at a time. Size 1 after the push means nothing is in
    // flight; with "a" being written, "b" makes the size 2 and waits until the handler of "a"
    // starts it.
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) writeNext();
  }

  // Closes the TCP socket beneath the websocket and TLS layers, so a pending read fails and
  // readMessages records an end without a close frame.
  void drop() {
    errorCode ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  Stream ws;

 private:
  void writeNext() {
    ws.text(true);
    // The captured pointer keeps the socket, and with it the text being written, alive until the
    // write completes.
    ws.async_write(asio::buffer(outbox_.front()), [self = this->shared_from_this()](const errorCode& ec, size_t) {
      self->outbox_.pop_front();
      if (ec) {
        self->outbox_.clear();
        return;
      }
      if (!self->outbox_.empty()) self->writeNext();
    });
  }

  // The front entry is the text in flight and is removed after its write has completed, because
  // the write reads straight from it. Appending to a deque does not move it.
  std::deque<std::string> outbox_;
};

using plainSocket = serverSocket<websocket::stream<tcp::socket>>;
using tlsSocket = serverSocket<websocket::stream<ssl::stream<tcp::socket>>>;

}  // namespace

// The io context runs on one thread, which owns the sockets and the droppers, so they need no
// lock. Options, TLS context and port are set before that thread starts and not changed
// afterwards. The mutex covers what the test thread and the server thread both touch.
struct fakeManager::Impl {
  fakeManagerOptions options;
  asio::io_context io{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;

  std::mutex mutex;  // guards ready and upgrades
  std::condition_variable changed;
  std::deque<std::shared_ptr<fakeConnection>> ready;
  size_t upgrades = 0;

  // Server thread only.
  std::list<std::function<void()>> droppers;

  // Each client is served in a coroutine of its own, so a slow handshake does not hold up the next
  // accept. Closing the acceptor makes the pending accept fail, which ends the loop.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      errorCode ec;
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (tls) {
        auto server = std::make_shared<tlsSocket>(std::move(socket), *tls);
        asio::co_spawn(io, serve(server), asio::detached);
      } else {
        auto server = std::make_shared<plainSocket>(std::move(socket));
        asio::co_spawn(io, serve(server), asio::detached);
      }
    }
  }

  template <typename Socket>
  asio::awaitable<void> serve(std::shared_ptr<Socket> server) {
    // The entry shares ownership of the socket while it is served. A list keeps iterators valid as
    // other connections come and go, so this coroutine can later erase exactly its own entry.
    auto dropper = droppers.insert(droppers.end(), [server] { server->drop(); });
    try {
      co_await serveUpgraded(server);
    } catch (const std::exception&) {
      // The client went away or the handshake failed.
    }
    // Reached after success and after a caught exception; an entry left behind would keep the
    // socket alive.
    droppers.erase(dropper);
  }

  template <typename Socket>
  asio::awaitable<void> serveUpgraded(std::shared_ptr<Socket> server) {
    upgradeRequest seen;
    if constexpr (std::is_same_v<Socket, tlsSocket>) {
      auto& stream = server->ws.next_layer();
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      seen.tlsServerName = name != nullptr ? name : "";
      // Without a client CA the server does not ask for a certificate, so this stays false even if
      // the client has one.
      seen.clientCertificate = SSL_get0_peer_certificate(stream.native_handle()) != nullptr;
    }

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read here rather than by the websocket layer, so that its fields can be
    // recorded and a refusal sent as plain HTTP. The accept below then gets the request already
    // read.
    co_await http::async_read(server->ws.next_layer(), buffer, request, asio::use_awaitable);
    seen.target = std::string(request.target());
    seen.host = fieldOf(request, "Host");
    seen.authorization = fieldOf(request, "Authorization");
    seen.serverID = fieldOf(request, "X-Server-ID");
    {
      std::lock_guard lock(mutex);
      // A client whose TLS handshake fails does not get this far and is not counted.
      ++upgrades;
    }
    if (options.refuseStatus != 0) {
      http::response<http::string_body> refusal(static_cast<http::status>(options.refuseStatus), request.version());
      refusal.body() = "refused by the test";
      refusal.prepare_payload();
      refusal.keep_alive(false);
      co_await http::async_write(server->ws.next_layer(), refusal, asio::use_awaitable);
      co_return;
    }

    auto inbox = std::make_shared<connectionInbox>();
    // Set before the first read, so no ping is missed. The callback runs as part of reading, which
    // is why the count stays 0 when readMessages is off; the pong itself is sent by the websocket
    // layer.
    server->ws.control_callback([inbox](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lock(inbox->mutex);
      ++inbox->pings;
    });
    co_await server->ws.async_accept(request, asio::use_awaitable);
    // Published after the upgrade has succeeded, so a test gets a connection it can send on at
    // once. Messages that arrive before the test picks it up wait in the inbox.
    publish(seen, inbox, server);
    if (!options.readMessages) {
      // A timer that practically never fires keeps this coroutine, and so the socket, alive
      // without reading from it.
      asio::steady_timer forever(io, asio::steady_timer::time_point::max());
      errorCode ignored;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return;
    }
    co_await readMessages(server, inbox);
  }

  template <typename Socket>
  void publish(const upgradeRequest& seen, const std::shared_ptr<connectionInbox>& inbox,
               const std::shared_ptr<Socket>& server) {
    // A test may hold its fakeConnection after the socket has gone. The weak pointer keeps it from
    // prolonging the socket's life and turns a late send or drop into a no-op; posting moves the
    // work to the server thread, where the outbox is used without a lock.
    std::weak_ptr<Socket> weak = server;
    auto send = [this, weak](std::string text) {
      asio::post(io, [weak, text = std::move(text)]() mutable {
        if (auto server = weak.lock()) server->send(std::move(text));
      });
    };
    auto drop = [this, weak] {
      asio::post(io, [weak] {
        if (auto server = weak.lock()) server->drop();
      });
    };
    std::lock_guard lock(mutex);
    ready.push_back(std::make_shared<fakeConnection>(seen, inbox, send, drop));
    changed.notify_all();
  }

  template <typename Socket>
  asio::awaitable<void> readMessages(std::shared_ptr<Socket> server, std::shared_ptr<connectionInbox> inbox) {
    beast::flat_buffer buffer;
    errorCode ec;
    for (;;) {
      co_await server->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Taken after the await and released at the end of each turn, so the lock is not held while
      // the coroutine is suspended.
      std::lock_guard lock(inbox->mutex);
      inbox->messages.push_back(beast::buffers_to_string(buffer.data()));
      // Without this the next read would append to the old bytes, and "a" followed by "b" would
      // arrive as "a" and "ab".
      buffer.consume(buffer.size());
      inbox->changed.notify_all();
    }
    closeInfo ended;
    // This error means that a close frame arrived, so code and reason are available; other errors
    // leave closeFrame false.
    if (ec == websocket::error::closed) {
      ended.closeFrame = true;
      ended.code = server->ws.reason().code;
      ended.reason = std::string(server->ws.reason().reason.c_str());
    }
    std::lock_guard lock(inbox->mutex);
    inbox->ended = ended;
    inbox->changed.notify_all();
  }
};

// Everything up to the listening socket runs on the calling thread, so the port is known on return
// and a failure throws before there is a thread to join.
fakeManager::fakeManager(fakeManagerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  try {
    if (!impl_->options.certPem.empty()) {
      impl_->tls.emplace(ssl::context::tls_server);
      impl_->tls->use_certificate_chain(asio::buffer(impl_->options.certPem));
      impl_->tls->use_private_key(asio::buffer(impl_->options.keyPem), ssl::context::pem);
      if (!impl_->options.clientCaPem.empty()) {
        impl_->tls->add_certificate_authority(asio::buffer(impl_->options.clientCaPem));
        // verify_peer alone would still admit a client that sends no certificate; the second flag
        // makes its handshake fail.
        impl_->tls->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      }
    }
    // Port 0 lets the system pick a free port, so servers can run side by side; the real number is
    // read back after binding.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
  } catch (const std::exception& err) {
    throw std::runtime_error(std::string("fake Manager: ") + err.what());
  }
  // Spawned before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

fakeManager::~fakeManager() {
  // Posted because the acceptor and the droppers belong to the server thread. The raw pointer
  // stays valid, since the join below comes before impl_ is destroyed. Closing a socket queues its
  // handlers rather than running them here, so the list does not change during the loop.
  asio::post(impl_->io, [impl = impl_.get()] {
    errorCode ignored;
    impl->acceptor.close(ignored);
    for (auto& drop : impl->droppers) drop();
    impl->io.stop();
  });
  impl_->thread.join();
}

std::string fakeManager::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

uint16_t fakeManager::port() const { return impl_->port; }

// Takes the connection out of the queue, so each is handed out once; the test then shares its
// ownership.
std::shared_ptr<fakeConnection> fakeManager::nextConnection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->ready.empty(); });
  if (impl_->ready.empty()) return nullptr;
  auto connection = impl_->ready.front();
  impl_->ready.pop_front();
  return connection;
}

size_t fakeManager::upgradeRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}

}  // namespace control::testing
