// One control websocket after the upgrade: a read loop handing messages to
// the route and a queue that serialises writes (Beast allows one write at a
// time). Beast pings the peer every half idle limit and ends the connection
// once a half passes with nothing from the peer (pongs count), so a healthy
// connection stays however quiet it is and a silent peer is gone within the
// idle limit. Everything runs on the connection's strand; send() and
// close() may be called from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "dev-manager/http_server.h"
#include "dev-manager/message_channel.h"

namespace devmanager::internal {

inline constexpr auto kWebsocketHandshakeTimeout = std::chrono::seconds(10);
inline constexpr size_t kWebsocketMessageLimit = 4 << 20;
// A peer this far behind on reading is cut off rather than buffered for.
inline constexpr size_t kWebsocketQueueLimit = 4096;

template <class Stream>
class websocketSession : public messageChannel, public std::enable_shared_from_this<websocketSession<Stream>> {
 public:
  websocketSession(Stream&& stream, base::Duration idleLimit)
      : ws_(std::move(stream)), idleLimit_(idleLimit) {}

  void send(std::string text) override { post(outgoing{kind::text, std::move(text)}); }
  void close() override { post(outgoing{kind::close, {}}); }

  // Completes the upgrade and reads until the connection ends.
  boost::asio::awaitable<void> run(boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                   const websocketRoute& route, std::string peer) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    auto self = this->shared_from_this();
    beast::get_lowest_layer(ws_).expires_never();
    // Without keep-alive pings Beast arms the idle timer once and ends even
    // a healthy connection when it runs out.
    ws_.set_option(websocket::stream_base::timeout{kWebsocketHandshakeTimeout, idleLimit_, true});
    ws_.read_message_max(kWebsocketMessageLimit);
    co_await ws_.async_accept(upgrade, boost::asio::use_awaitable);

    route.opened(peer, self);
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
  enum class kind { text, close };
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

  // Drops what is queued and closes the socket, which ends the read loop.
  void end() {
    if (ended_) return;
    ended_ = true;
    // A write in progress still reads the front entry's bytes.
    queue_.erase(writing_ ? queue_.begin() + 1 : queue_.begin(), queue_.end());
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  boost::beast::websocket::stream<Stream> ws_;
  base::Duration idleLimit_;
  std::deque<outgoing> queue_;  // front: being written
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

}  // namespace devmanager::internal
