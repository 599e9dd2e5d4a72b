/*
 * Accepts clients on one thread and serves each on a worker thread of its own: read one request
 * head, record it, then either refuse it or dial the upstream and relay raw bytes. Nothing is
 * parsed after that first head, so a connection adds at most one recorded request. Requests,
 * descriptors and workers are shared under one mutex. Client and upstream descriptors stay open
 * until the destructor has joined the threads, so their numbers cannot be reused while a thread
 * still holds them.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Checked before each read, so the collected data can exceed it by one buffer: at most 65536 +
// 4096 bytes.
constexpr size_t kHeadLimit = 64 * 1024;

struct requestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string rest;  // bytes after the head

  // Names compare without regard to case and the first match wins. An absent header and an empty
  // one both give an empty string.
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return {};
  }
};

// Collects bytes up to the blank line and splits them into request line and headers. A read may
// run past the head; the surplus goes to head.rest for serve() to pass on. False when the peer
// closes, a read fails, the limit is passed or the request line lacks two separate spaces.
bool readHead(int fd, requestHead& head) {
  std::string data;
  char buffer[4096];
  size_t end;
  // Searches all the data each time, so a terminator split between two reads is still found.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kHeadLimit) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  head.rest = data.substr(end + 4);
  std::string text = data.substr(0, end);
  size_t lineEnd = text.find("\r\n");
  std::string first = text.substr(0, lineEnd);
  size_t a = first.find(' ');
  size_t b = first.rfind(' ');
  if (a == std::string::npos || b == a) return false;
  head.method = first.substr(0, a);
  head.target = first.substr(a + 1, b - a - 1);
  head.version = first.substr(b + 1);
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = text.find("\r\n", start);
    // The last header has no line end left, as it was cut off with the blank line, so it runs to
    // the end of the text.
    std::string line = text.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t valueStart = line.find_first_not_of(' ', colon + 1);
    head.headers.emplace_back(line.substr(0, colon), valueStart == std::string::npos ? "" : line.substr(valueStart));
  }
  return true;
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return; SIGPIPE would by default end the whole test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns a connected descriptor that the caller must close, or -1. Splitting at the last colon
// keeps IPv6 whole: "[::1]:443" gives "[::1]" and "443", and the brackets are dropped because
// getaddrinfo wants the bare address.
int dialTcp(const std::string& hostPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = hostPort.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // Tries the resolved addresses in order and stops at the first that connects.
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Copies both ways until either side closes.
void relay(int a, int b) {
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors go to recv() too, which then reports the end or the failure and so
      // ends the relay.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // The test of n comes first because a negative count converted to size_t would become a huge
      // length. Index 1 - i is the opposite side.
      if (n <= 0 || !sendAll(fds[1 - i].fd, std::string_view(buffer, static_cast<size_t>(n)))) return;
    }
  }
}

// "http://host:port/path?q" -> ("host:port", "/path?q")
std::pair<std::string, std::string> splitAbsolute(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return {};
  start += 3;
  size_t slash = url.find('/', start);
  std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  if (authority.find(':') == std::string::npos || authority.back() == ']') authority += ":80";
  return {authority, path};
}

}  // namespace

struct ConnectProxy::Impl {
  ConnectProxyOptions options;
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;  // guards requests, connections
  std::vector<ProxiedRequest> requests;
  std::vector<int> openFds;
  std::vector<std::thread> workers;

  // Matches the whole "host:port" exactly; targets without a route are dialled as named. Plain
  // requests arrive here with ":80" filled in, so their routes need the port as well.
  std::string routeOf(const std::string& target) const {
    auto it = options.routes.find(target);
    return it == options.routes.end() ? target : it->second;
  }

  // Registers a descriptor for the destructor, which shuts it down to wake a worker blocked on it
  // and closes it later.
  void track(int fd) {
    std::lock_guard lock(mutex);
    openFds.push_back(fd);
  }

  void serve(int client) {
    requestHead head;
    if (!readHead(client, head)) return;
    {
      std::lock_guard lock(mutex);
      // Recorded before refusing or dialling, so refused and unreachable requests show up in
      // requests() too.
      requests.push_back({head.method, head.target, head.header("Proxy-Authorization")});
    }
    if (options.refuseWith != 0) {
      std::string reason = options.refuseWith == 407 ? "Proxy Authentication Required" : "Bad Gateway";
      std::string answer = "HTTP/1.1 " + std::to_string(options.refuseWith) + " " + reason + "\r\n";
      if (options.refuseWith == 407) answer += "Proxy-Authenticate: Basic realm=\"test\"\r\n";
      sendAll(client, answer + "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    bool tunnel = head.method == "CONNECT";
    // A plain request in origin form, such as "/x", yields an empty authority; without a route for
    // that, dialTcp() fails and the client gets a 502.
    auto [authority, path] = tunnel ? std::make_pair(head.target, std::string()) : splitAbsolute(head.target);
    int upstream = dialTcp(routeOf(authority));
    if (upstream < 0) {
      sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    track(upstream);
    if (tunnel) {
      if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    } else {
      std::string forwarded = head.method + " " + path + " " + head.version + "\r\n";
      for (const auto& [name, value] : head.headers) {
        // These credentials are for the proxy itself, so they are not passed to the upstream.
        if (strcasecmp(name.c_str(), "Proxy-Authorization") != 0) forwarded += name + ": " + value + "\r\n";
      }
      if (!sendAll(upstream, forwarded + "\r\n")) return;
    }
    // These bytes have already left the client's socket, so relay() would not see them; they must
    // go out before it starts.
    if (!head.rest.empty() && !sendAll(upstream, head.rest)) return;
    relay(client, upstream);
  }

  void acceptLoop() {
    while (!stopping) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping) return;
        continue;
      }
      // Done before the lock below because track() takes the same mutex, which is not recursive.
      track(client);
      std::lock_guard lock(mutex);
      workers.emplace_back([this, client] {
        // The descriptor stays open until the destructor, so the shutdown after this call is what
        // tells the client that the exchange is over.
        serve(client);
        ::shutdown(client, SHUT_RDWR);
      });
    }
  }
};

ConnectProxy::ConnectProxy(ConnectProxyOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The port stays zero, so the system picks a free one; getsockname() reads it back after the
  // bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, impl_->options.listenAddress.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("connect proxy: bad listen address " + impl_->options.listenAddress);
  }
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 64) != 0) {
    throw std::runtime_error(std::string("connect proxy: listen: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length);
  impl_->port = ntohs(address.sin_port);
  // Started last, when listener and port are set, since the thread uses Impl without further
  // synchronisation of those fields.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  // Set before the shutdown that wakes accept4(), so the acceptor sees the flag and leaves its
  // loop.
  impl_->stopping = true;
  ::shutdown(impl_->listener, SHUT_RDWR);
  // Once the acceptor is gone no worker can be added, so the list taken below is complete.
  impl_->acceptor.join();
  ::close(impl_->listener);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
    // Taken out and joined without the lock: a worker may still need the mutex in serve() or
    // track(), and joining while holding it would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) worker.join();
  for (int fd : impl_->openFds) ::close(fd);
}

uint16_t ConnectProxy::port() const { return impl_->port; }

std::string ConnectProxy::url(const std::string& userInfo) const {
  return "http://" + (userInfo.empty() ? "" : userInfo + "@") + impl_->options.listenAddress + ":" +
         std::to_string(impl_->port);
}

std::vector<ProxiedRequest> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace testsupport
