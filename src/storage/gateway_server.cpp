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
#include <thread>
#include <vector>

#include "base/strings.h"
#include "storage/gateway.h"
#include "storage/internal/connection_set.h"
#include "storage/internal/event_loop.h"
#include "storage/internal/gateway_connection.h"
#include "storage/internal/gateway_handler.h"
#include "storage/internal/listener.h"
#include "storage/internal/server_tuning.h"
#include "storage/internal/upload_line.h"

namespace storage {

using clock = std::chrono::steady_clock;

// Shared by the server object, its acceptor, its event loops and every
// upload thread; each thread holds a reference, so none outlives it.
struct gatewayServer::state : std::enable_shared_from_this<state> {
  state(internal::storageGatewayHandler handler, int listenFd, int wakeFd, std::chrono::milliseconds grace,
        const internal::serverTuning& tuning)
      : handler(std::move(handler)),
        listenFd(listenFd),
        wakeFd(wakeFd),
        shutdownGrace(grace),
        loopContext{this->handler, draining, tuning.readHeaderTimeout},
        blockingEnvironment{this->handler, draining},
        uploads(tuning.uploadThreads) {}
  ~state() {
    loops.clear();
    if (listenFd >= 0) ::close(listenFd);
    ::close(wakeFd);
  }

  const internal::storageGatewayHandler handler;
  int listenFd;      // closed once the acceptor has stopped
  const int wakeFd;  // an eventfd, readable for good once shutdown begins
  const std::chrono::milliseconds shutdownGrace;
  std::atomic<bool> draining{false};
  internal::connectionSet connections;
  const internal::loopContext loopContext;
  const internal::connectionEnvironment blockingEnvironment;
  internal::uploadLine uploads;
  std::vector<std::unique_ptr<internal::eventLoop>> loops;  // fixed once started
  std::atomic<size_t> nextLoop{0};

  std::mutex mutex;
  std::condition_variable changed;
  bool stopRequested = false;
  bool acceptEnded = false;
  std::optional<base::Error> acceptError;
  size_t runningLoops = 0;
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

// sendfile(2) cannot be told to skip SIGPIPE; a blocked one is harmless.
void blockPipeSignal() {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

// Round robin over the loops; a stopped server closes the connection.
void handToLoop(state& shared, internal::adoptedConnection connection) {
  const int fd = connection.fd;
  const size_t index = shared.nextLoop.fetch_add(1, std::memory_order_relaxed) % shared.loops.size();
  if (!shared.loops[index]->adopt(std::move(connection))) shared.connections.closeAndRemove(fd);
}

// Serves one upload on the calling thread; the connection goes back to a
// loop for the requests that follow, or closes.
void serveUpload(state& shared, internal::adoptedConnection connection) {
  std::optional<std::string> rest;
  try {
    rest = internal::serveRequestWithBody(connection.fd, connection.buffered, shared.blockingEnvironment);
  } catch (const std::exception&) {
    // Allocation failure or a library fault: this connection ends, the server goes on.
  }
  if (!rest) return shared.connections.closeAndRemove(connection.fd);
  handToLoop(shared, internal::adoptedConnection{connection.fd, clock::now(), std::move(*rest), false});
}

// Holds an upload slot: serves its connection, then those waiting in line.
void uploadThread(const std::shared_ptr<state>& shared, internal::adoptedConnection connection) {
  blockPipeSignal();
  for (std::optional<internal::adoptedConnection> current = std::move(connection); current;
       current = shared->uploads.next()) {
    serveUpload(*shared, std::move(*current));
  }
}

void startUpload(const std::shared_ptr<state>& shared, internal::adoptedConnection connection) {
  std::optional<internal::adoptedConnection> admitted;
  try {
    admitted = shared->uploads.admit(std::move(connection));
  } catch (const std::exception&) {
    // No memory to put it in line: the connection cannot be served.
    return shared->connections.closeAndRemove(connection.fd);
  }
  // Without a thread (or memory to start one) the connection cannot be
  // served; those in line then pass to the slot it held.
  while (admitted) {
    const int fd = admitted->fd;
    try {
      std::thread(uploadThread, shared, std::move(*admitted)).detach();
      return;
    } catch (const std::exception&) {
      shared->connections.closeAndRemove(fd);
      admitted = shared->uploads.next();
    }
  }
}

void runLoop(const std::shared_ptr<state>& shared, size_t index) {
  blockPipeSignal();
  shared->loops[index]->run();
  std::lock_guard lock(shared->mutex);
  --shared->runningLoops;
  shared->changed.notify_all();
}

// Stops every loop and waits a little for their threads; one stuck in disk
// I/O keeps the shared state alive itself.
void stopLoops(const std::shared_ptr<state>& shared) {
  for (auto& loop : shared->loops) loop->stop();
  std::unique_lock lock(shared->mutex);
  shared->changed.wait_for(lock, kForcedCloseWait, [&] { return shared->runningLoops == 0; });
}

base::Status startLoops(const std::shared_ptr<state>& shared, unsigned count) {
  // The loops call back through a plain pointer: the state owns them, and
  // a loop only runs while its thread holds the state.
  state* raw = shared.get();
  const auto serveBlocking = [raw](internal::adoptedConnection connection) {
    startUpload(raw->shared_from_this(), std::move(connection));
  };
  for (unsigned i = 0; i < count; ++i) {
    auto loop = internal::eventLoop::create(shared->loopContext, shared->connections, serveBlocking);
    if (!loop) return base::fail(loop.error());
    shared->loops.push_back(std::move(*loop));
  }
  for (size_t i = 0; i < shared->loops.size(); ++i) {
    {
      std::lock_guard lock(shared->mutex);
      ++shared->runningLoops;
    }
    try {
      std::thread(runLoop, shared, i).detach();
    } catch (const std::system_error& err) {
      {
        std::lock_guard lock(shared->mutex);
        --shared->runningLoops;
      }
      stopLoops(shared);
      return base::failf("start storage gateway event loop: {}", err.what());
    }
  }
  return {};
}

unsigned loopCount(const internal::serverTuning& tuning) {
  if (tuning.eventLoops > 0) return tuning.eventLoops;
  return std::max(1u, std::thread::hardware_concurrency());
}

void startConnection(state& shared, int fd) {
  tuneConnection(fd);
  shared.connections.add(fd);
  handToLoop(shared, internal::adoptedConnection{fd, clock::now(), {}, true});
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
      startConnection(*shared, fd);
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
  const internal::serverTuning tuning = internal::currentServerTuning();
  auto shared =
      std::make_shared<state>(std::move(*handler), *listenFd, wakeFd, settings.shutdownGrace, tuning);
  auto port = internal::boundPort(*listenFd);
  if (!port) return base::fail(port.error());
  if (auto started = startLoops(shared, loopCount(tuning)); !started) return base::fail(started.error());

  std::unique_ptr<gatewayServer> server(new gatewayServer(shared, *port));
  try {
    server->acceptor_ = std::thread(acceptLoop, shared);
  } catch (const std::system_error& err) {
    server->stopped_ = true;
    stopLoops(shared);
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
  for (auto& loop : shared_->loops) loop->drain();
  if (!shared_->connections.waitEmpty(deadline)) {
    shared_->connections.shutdownAll();
    // Threads stuck in disk I/O may stay a little longer; they keep the
    // shared state alive themselves.
    shared_->connections.waitEmpty(clock::now() + kForcedCloseWait);
  }
  stopLoops(shared_);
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
