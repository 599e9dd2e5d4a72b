#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "storage/gateway.h"
#include "storage/internal/connection_set.h"
#include "storage/internal/gateway_connection.h"
#include "storage/internal/gateway_handler.h"
#include "storage/internal/listener.h"

namespace storage {

using clock = std::chrono::steady_clock;

// Shared by the server object, its acceptor and every connection thread;
// each thread holds a reference, so none outlives it.
struct gatewayServer::state {
  state(internal::storageGatewayHandler handler, int listenFd, int wakeFd, std::chrono::milliseconds grace)
      : handler(std::move(handler)), listenFd(listenFd), wakeFd(wakeFd), shutdownGrace(grace) {}
  ~state() {
    if (listenFd >= 0) ::close(listenFd);
    ::close(wakeFd);
  }

  const internal::storageGatewayHandler handler;
  int listenFd;      // closed once the acceptor has stopped
  const int wakeFd;  // an eventfd, readable for good once shutdown begins
  const std::chrono::milliseconds shutdownGrace;
  std::atomic<bool> draining{false};
  internal::connectionSet connections;

  std::mutex mutex;
  std::condition_variable changed;
  bool stopRequested = false;
  bool acceptEnded = false;
  std::optional<base::Error> acceptError;
};

namespace {

using state = gatewayServer::state;

constexpr auto kForcedCloseWait = std::chrono::seconds(1);
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

// Shortage of descriptors or memory passes; wait and try again.
bool acceptShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The peer gave up before we took the connection, or a signal interrupted us.
bool acceptRetryable(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM;
}

// Waits for a connection to accept or for shutdown. True on shutdown.
bool waitForConnectionOrWake(int listenFd, int wakeFd) {
  std::array<pollfd, 2> entries{pollfd{listenFd, POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
  if (::poll(entries.data(), entries.size(), -1) < 0) return false;
  return entries[1].revents != 0;
}

// Sleeps unless shutdown begins first. True on shutdown.
bool sleepOrWake(int wakeFd, std::chrono::milliseconds pause) {
  pollfd entry{wakeFd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(pause.count())) > 0;
}

void tuneConnection(int fd) {
  const int on = 1;
  // Replies are written whole; waiting to coalesce them only adds latency.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

void serveConnectionThread(const std::shared_ptr<state>& shared, int fd, clock::time_point acceptedAt) {
  // sendfile(2) cannot be told to skip SIGPIPE; a blocked one is harmless.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  const internal::connectionEnvironment env{shared->handler, shared->wakeFd, shared->draining};
  try {
    internal::serveGatewayConnection(fd, env, acceptedAt);
  } catch (const std::exception&) {
    // Allocation failure or a library fault: this connection ends, the server goes on.
  }
  shared->connections.closeAndRemove(fd);
}

void startConnection(const std::shared_ptr<state>& shared, int fd) {
  tuneConnection(fd);
  shared->connections.add(fd);
  try {
    std::thread(serveConnectionThread, shared, fd, clock::now()).detach();
  } catch (const std::system_error&) {
    shared->connections.closeAndRemove(fd);
  }
}

void endAccepting(const std::shared_ptr<state>& shared, std::optional<base::Error> failure) {
  std::lock_guard lock(shared->mutex);
  shared->acceptEnded = true;
  shared->acceptError = std::move(failure);
  shared->changed.notify_all();
}

void acceptLoop(const std::shared_ptr<state>& shared) {
  auto backoff = kFirstAcceptBackoff;
  for (;;) {
    if (waitForConnectionOrWake(shared->listenFd, shared->wakeFd)) return endAccepting(shared, std::nullopt);
    const int fd = ::accept4(shared->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff = kFirstAcceptBackoff;
      startConnection(shared, fd);
      continue;
    }
    const int err = errno;
    if (acceptRetryable(err)) continue;
    if (!acceptShortage(err)) return endAccepting(shared, base::Error::fromErrno(err, "accept"));
    if (sleepOrWake(shared->wakeFd, backoff)) return endAccepting(shared, std::nullopt);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
  }
}

}  // namespace

gatewayServer::gatewayServer(std::shared_ptr<state> shared, uint16_t port) : shared_(std::move(shared)), port_(port) {}

base::Result<std::unique_ptr<gatewayServer>> gatewayServer::start(const gatewaySettings& settings) {
  auto handler = internal::storageGatewayHandler::create(settings.key, settings.nodeRoot, settings.objectLimit);
  if (!handler) return base::fail(handler.error());
  auto listenFd = internal::listenTCP(base::trimSpace(settings.listen));
  if (!listenFd) return base::fail(listenFd.error());
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    const int err = errno;
    ::close(*listenFd);
    return base::fail(base::Error::fromErrno(err, "eventfd"));
  }
  auto shared = std::make_shared<state>(std::move(*handler), *listenFd, wakeFd, settings.shutdownGrace);
  auto port = internal::boundPort(*listenFd);
  if (!port) return base::fail(port.error());

  std::unique_ptr<gatewayServer> server(new gatewayServer(shared, *port));
  try {
    server->acceptor_ = std::thread(acceptLoop, shared);
  } catch (const std::system_error& err) {
    server->stopped_ = true;
    return base::failf("start storage gateway acceptor: {}", err.what());
  }
  return server;
}

gatewayServer::~gatewayServer() { shutdown(); }

base::Status gatewayServer::serve(const base::ContextPtr& ctx) {
  {
    base::CancelRegistration onCancel(ctx, [shared = shared_] {
      std::lock_guard lock(shared->mutex);
      shared->stopRequested = true;
      shared->changed.notify_all();
    });
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [this] { return shared_->stopRequested || shared_->acceptEnded; });
  }
  shutdown();
  std::lock_guard lock(shared_->mutex);
  if (shared_->acceptError) return base::fail(*shared_->acceptError);
  return {};
}

void gatewayServer::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  const auto deadline = clock::now() + shared_->shutdownGrace;
  shared_->draining = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(shared_->wakeFd, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(std::exchange(shared_->listenFd, -1));
  if (shared_->connections.waitEmpty(deadline)) return;
  shared_->connections.shutdownAll();
  // Threads stuck in disk I/O may stay a little longer; they keep the
  // shared state alive themselves.
  shared_->connections.waitEmpty(clock::now() + kForcedCloseWait);
}

base::Status runStorageGateway(const base::ContextPtr& ctx, const gatewaySettings& settings,
                               const std::function<void(uint16_t port)>& onListening) {
  if (base::isBlank(settings.listen) || base::isBlank(settings.key)) return {};
  auto server = gatewayServer::start(settings);
  if (!server) return base::fail(server.error());
  if (onListening) onListening((*server)->port());
  return (*server)->serve(ctx);
}

}  // namespace storage
