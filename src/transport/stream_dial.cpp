#include "transport/stream_dial.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>

#include "base/netip.h"

namespace transport {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using errorCode = boost::system::error_code;

// A proxy's answer to CONNECT is a status line and a few headers.
constexpr uint32_t kProxyAnswerLimit = 16 * 1024;

base::Status openSocket(tcp::socket& socket, const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno, "socket"));
  errorCode ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return base::failf("socket: {}", describeSystemError(ec));
  }
  return {};
}

asio::awaitable<base::Status> connectTo(tcp::socket& socket, tcp::resolver& resolver, const std::string& host,
                                        const std::string& port, std::string_view what) {
  errorCode ec;
  auto onError = asio::redirect_error(asio::use_awaitable, ec);
  auto addresses = co_await resolver.async_resolve(host, port, onError);
  if (ec) co_return base::failf("resolve {}{}: {}", what, host, describeSystemError(ec));
  ec = asio::error::host_not_found;
  for (const auto& entry : addresses) {
    if (auto opened = openSocket(socket, entry.endpoint().protocol()); !opened) co_return opened;
    co_await socket.async_connect(entry.endpoint(), onError);
    if (!ec) break;
    errorCode ignored;
    socket.close(ignored);
    if (ec == asio::error::operation_aborted) break;
  }
  if (ec) {
    co_return base::failf("connect {}{}: {}", what, base::netip::joinHostPort(host, port), describeSystemError(ec));
  }
  errorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return base::Status();
}

std::string connectRequest(const StreamRoute& route) {
  std::string authority = base::netip::joinHostPort(route.host, route.port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (std::string credentials = route.proxy->authorization(); !credentials.empty()) {
    request += "Proxy-Authorization: " + credentials + "\r\n";
  }
  return request + "\r\n";
}

asio::awaitable<base::Status> openTunnel(tcp::socket& socket, const StreamRoute& route) {
  const std::string proxy = route.proxy->address();
  const std::string target = base::netip::joinHostPort(route.host, route.port);
  errorCode ec;
  auto onError = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_write(socket, asio::buffer(connectRequest(route)), onError);
  if (ec) co_return base::failf("ask proxy {} for a tunnel to {}: {}", proxy, target, describeSystemError(ec));

  http::response_parser<http::empty_body> parser;
  parser.header_limit(kProxyAnswerLimit);
  parser.skip(true);  // an accepting answer has no body: the tunnel follows
  boost::beast::flat_buffer buffer(kProxyAnswerLimit);
  co_await http::async_read_header(socket, buffer, parser, onError);
  if (ec) co_return base::failf("read answer of proxy {}: {}", proxy, describeSystemError(ec));
  const auto& answer = parser.get();
  if (answer.result_int() < 200 || answer.result_int() > 299) {
    co_return base::failf("proxy {} refused the tunnel to {}: {} {}", proxy, target, answer.result_int(),
                          std::string(answer.reason()));
  }
  // Neither TLS nor HTTP servers speak first, so bytes here are garbage.
  if (buffer.size() != 0) co_return base::failf("proxy {} sent data before the tunnel was used", proxy);
  co_return base::Status();
}

}  // namespace

std::string describeSystemError(const errorCode& ec) {
  std::string text = ec.message();
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

asio::awaitable<base::Status> openStream(tcp::socket& socket, tcp::resolver& resolver, const StreamRoute& route) {
  if (!route.proxy) co_return co_await connectTo(socket, resolver, route.host, route.port, "");
  auto connected = co_await connectTo(socket, resolver, route.proxy->host, route.proxy->port, "proxy ");
  if (!connected || !route.tunnel) co_return connected;
  co_return co_await openTunnel(socket, route);
}

}  // namespace transport
