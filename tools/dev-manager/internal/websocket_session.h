// One control websocket after the upgrade: a read loop handing messages to
// the route, a queue that serialises writes and pings (Beast allows one
// write at a time), and a ping every 20 seconds. Everything runs on the
// connection's strand; send() and close() may be called from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "dev-manager/http_server.h"
#include "dev-manager/message_channel.h"

namespace devmanager::internal {

inline constexpr auto kWebsocketPingInterval = std::chrono::seconds(20);
// A peer silent this long (pongs count) is gone.
inline constexpr auto kWebsocketIdleTimeout = std::chrono::seconds(60);
inline constexpr auto kWebsocketHandshakeTimeout = std::chrono::seconds(10);
inline constexpr size_t kWebsocketMessageLimit = 4 << 20;
// A peer this far behind on reading is cut off rather than buffered for.
inline constexpr size_t kWebsocketQueueLimit = 4096;

template <class Stream>
class websocketSession : public messageChannel, public std::enable_shared_from_this<websocketSession<Stream>> {
 public:
  explicit websocketSession(Stream&& stream) : ws_(std::move(stream)), pingTimer_(ws_.get_executor()) {}

  void send(std::string text) override { post(outgoing{kind::text, std::move(text)}); }
  void close() override { post(outgoing{kind::close, {}}); }

  // Completes the upgrade and reads until the connection ends.
  boost::asio::awaitable<void> run(boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                   const websocketRoute& route, std::string peer) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    auto self = this->shared_from_this();
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{kWebsocketHandshakeTimeout, kWebsocketIdleTimeout, false});
    ws_.read_message_max(kWebsocketMessageLimit);
    co_await ws_.async_accept(upgrade, boost::asio::use_awaitable);

    route.opened(peer, self);
    boost::asio::co_spawn(ws_.get_executor(), pingLoop(self), boost::asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await ws_.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      route.received(peer, beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    end();
    route.closed(peer, this);
  }

 private:
  enum class kind { text, ping, close };
  struct outgoing {
    kind what;
    std::string text;
  };

  void post(outgoing item) {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this(), item = std::move(item)]() mutable {
      self->enqueue(std::move(item));
    });
  }

  void enqueue(outgoing item) {
    if (ended_ || closing_) return;
    if (queue_.size() >= kWebsocketQueueLimit) {
      end();
      return;
    }
    closing_ = item.what == kind::close;
    queue_.push_back(std::move(item));
    if (!writing_) writeNext();
  }

  void writeNext() {
    writing_ = true;
    auto done = [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t = 0) {
      self->written(ec);
    };
    outgoing& item = queue_.front();
    switch (item.what) {
      case kind::text:
        ws_.text(true);
        ws_.async_write(boost::asio::buffer(item.text), done);
        break;
      case kind::ping:
        ws_.async_ping({}, done);
        break;
      case kind::close:
        ws_.async_close(boost::beast::websocket::close_code::normal, done);
        break;
    }
  }

  void written(boost::beast::error_code ec) {
    if (!queue_.empty()) queue_.pop_front();
    if (ec || ended_ || queue_.empty()) {
      writing_ = false;
      if (ec) end();
      return;
    }
    writeNext();
  }

  // keepAlive holds the session for as long as the loop runs.
  boost::asio::awaitable<void> pingLoop([[maybe_unused]] std::shared_ptr<websocketSession> keepAlive) {
    while (!ended_) {
      pingTimer_.expires_after(kWebsocketPingInterval);
      auto [ec] = co_await pingTimer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec || ended_ || closing_) co_return;
      enqueue(outgoing{kind::ping, {}});
    }
  }

  // Drops what is queued and closes the socket, which ends the read loop.
  void end() {
    if (ended_) return;
    ended_ = true;
    // A write in progress still reads the front entry's bytes.
    queue_.erase(writing_ ? queue_.begin() + 1 : queue_.begin(), queue_.end());
    pingTimer_.cancel();
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  boost::beast::websocket::stream<Stream> ws_;
  boost::asio::steady_timer pingTimer_;
  std::deque<outgoing> queue_;  // front: being written
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

}  // namespace devmanager::internal
