/*
 * Plays the agent's side of the control websocket over TLS. dial() connects, shakes hands and
 * upgrades with blocking calls; read() and write() then each start one asynchronous operation and
 * drive it through impl::runFor(), which limits its time. The shared ended flag is set by a
 * time-out or a failed read, and from then on both calls return at once. The io_context runs only
 * inside runFor(), so no handler fires between calls.
 */
#include "e2e/control_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct controlClient::impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{io, tls};
  beast::flat_buffer buffer;
  bool ended = false;

  // Runs the io_context until the operation finished or the time is up;
  // on time-out the connection is torn down.
  bool runFor(bool& done, std::chrono::milliseconds timeout) {
    // An io_context that has run out of work stays stopped until restart(), so each operation
    // needs this first.
    io.restart();
    io.run_for(timeout);
    if (done) return true;
    beast::get_lowest_layer(ws).close();
    ended = true;
    // Closing the socket aborts the pending operation; this second run lets its handler fire while
    // the caller's done and result, captured by reference, still exist.
    io.restart();
    io.run_for(1s);
    return false;
  }
};

controlClient::controlClient(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

controlClient::~controlClient() {
  if (!impl_->ended) beast::get_lowest_layer(impl_->ws).close();
}

std::unique_ptr<controlClient> controlClient::dial(uint16_t port, const std::string& caPem,
                                                   const std::string& serverId, const std::string& token,
                                                   int* status) {
  auto state = std::make_unique<impl>();
  state->tls.add_certificate_authority(asio::buffer(caPem));
  state->tls.set_verify_mode(ssl::verify_peer);
  beast::error_code ec;
  beast::get_lowest_layer(state->ws).expires_after(10s);
  beast::get_lowest_layer(state->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  state->ws.next_layer().handshake(ssl::stream_base::client, ec);
  if (ec) return nullptr;
  beast::get_lowest_layer(state->ws).expires_never();
  state->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    request.set(beast::http::field::authorization, "Bearer " + token);
    request.set("X-Server-ID", serverId);
  }));
  websocket::response_type response;
  state->ws.handshake(response, "127.0.0.1", "/api/v1/infrastructure/connect", ec);
  // Set before ec is looked at, since a refused upgrade reports an error yet carries a response,
  // such as 401; earlier failures leave status untouched.
  if (status != nullptr) *status = static_cast<int>(response.result_int());
  if (ec) return nullptr;
  return std::unique_ptr<controlClient>(new controlClient(std::move(state)));
}

std::optional<std::string> controlClient::read(std::chrono::milliseconds timeout) {
  if (impl_->ended) return std::nullopt;
  bool done = false;
  beast::error_code result;
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, size_t) {
    done = true;
    result = ec;
  });
  // A time-out also marks the connection ended, so a later read() returns nothing straight away.
  if (!impl_->runFor(done, timeout)) return std::nullopt;
  if (result) {
    impl_->ended = true;
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(impl_->buffer.data());
  // Without this the next message would be appended to the text just returned.
  impl_->buffer.consume(impl_->buffer.size());
  return text;
}

bool controlClient::write(const std::string& text) {
  if (impl_->ended) return false;
  bool done = false;
  beast::error_code result;
  impl_->ws.text(true);
  impl_->ws.async_write(asio::buffer(text), [&](beast::error_code ec, size_t) {
    done = true;
    result = ec;
  });
  return impl_->runFor(done, 5s) && !result;
}

bool controlClient::closed() const { return impl_->ended; }

}  // namespace e2e
