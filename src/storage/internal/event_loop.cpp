/*
 * Drives many sockets from one thread. Epoll reports which are ready, the connection object acts
 * and answers with what it waits for next, and apply turns that answer into an epoll mask and
 * timer, a hand-off or a close. Other threads leave commands under the mutex and wake the loop
 * through an eventfd; the loop takes them after ready sockets and due deadlines. Watched entries
 * and timers have no lock, so run must have returned before the loop is destroyed.
 */
#include "storage/internal/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace storage::internal {
namespace {

constexpr int kEventsPerWait = 128;

}  // namespace

base::Result<std::unique_ptr<eventLoop>> eventLoop::create(const loopContext& context, connectionSet& connections,
                                                           blockingServer serveBlocking) {
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return base::fail(base::Error::fromErrno(errno, "epoll_create1"));
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(epollFd);
    return base::fail(base::Error::fromErrno(err, "eventfd"));
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  // A null pointer marks the eventfd; sockets carry the address of their watched entry.
  wake.data.ptr = nullptr;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wake) != 0) {
    const int err = errno;
    ::close(wakeFd);
    ::close(epollFd);
    return base::fail(base::Error::fromErrno(err, "epoll_ctl"));
  }
  return std::unique_ptr<eventLoop>(new eventLoop(context, connections, std::move(serveBlocking), epollFd, wakeFd));
}

eventLoop::eventLoop(const loopContext& context, connectionSet& connections, blockingServer serveBlocking, int epollFd,
                     int wakeFd)
    : context_(context),
      connections_(connections),
      serveBlocking_(std::move(serveBlocking)),
      epollFd_(epollFd),
      wakeFd_(wakeFd) {}

eventLoop::~eventLoop() {
  closeAll();
  for (const adoptedConnection& waiting : inbox_) connections_.closeAndRemove(waiting.fd);
  ::close(wakeFd_);
  ::close(epollFd_);
}

void eventLoop::run() {
  std::array<epoll_event, kEventsPerWait> events;
  for (;;) {
    const int ready = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), waitMilliseconds());
    if (ready < 0 && errno != EINTR) {
      // Only a broken epoll descriptor gets here; nothing can be served.
      stop();
    }
    // A failed wait also looks at the commands, so the stop asked for above is seen in this same
    // round. After a mere EINTR the look is harmless, as the eventfd does not block.
    bool commandsWaiting = ready < 0;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == nullptr) {
        commandsWaiting = true;
        continue;
      }
      // Epoll reports a descriptor at most once per wait, and a step frees no entry but its own,
      // so the later pointers of this batch stay valid. Deadlines and commands can free other
      // entries and therefore come after the batch.
      auto& entry = *static_cast<watched*>(events[i].data.ptr);
      step(entry, &loopConnection::onReady);
    }
    fireDeadlines();
    if (commandsWaiting && !takeCommands()) return;
  }
}

bool eventLoop::adopt(adoptedConnection connection) {
  try {
    // Checking and queueing under one lock means that no connection enters the inbox once stop is
    // recorded.
    std::lock_guard lock(mutex_);
    if (stopAsked_) return false;
    inbox_.push_back(std::move(connection));
  } catch (const std::bad_alloc&) {
    return false;
  }
  wake();
  return true;
}

void eventLoop::drain() {
  {
    std::lock_guard lock(mutex_);
    drainAsked_ = true;
  }
  wake();
}

void eventLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopAsked_ = true;
  }
  wake();
}

void eventLoop::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

bool eventLoop::takeCommands() {
  uint64_t count = 0;
  // Resets the counter before the commands are taken. One posted after this read raises it again
  // and wakes the next wait; the opposite order could swallow that wake-up.
  [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
  std::vector<adoptedConnection> arrived;
  bool drain = false;
  bool stop = false;
  {
    std::lock_guard lock(mutex_);
    arrived.swap(inbox_);
    drain = drainAsked_;
    stop = stopAsked_;
  }
  if (stop) {
    for (const adoptedConnection& connection : arrived) connections_.closeAndRemove(connection.fd);
    closeAll();
    return false;
  }
  // Arrivals come before the drain so that drainAll reaches them too.
  for (adoptedConnection& connection : arrived) addConnection(std::move(connection));
  if (drain && !drained_) {
    drained_ = true;
    drainAll();
  }
  return true;
}

void eventLoop::addConnection(adoptedConnection adopted) {
  const int fd = adopted.fd;
  try {
    auto connection = std::make_unique<loopConnection>(std::move(adopted), context_);
    // Ids are not reused, unlike descriptor numbers, so a leftover timer cannot hit a newer
    // connection.
    const uint64_t id = nextId_++;
    auto& entry = watched_.try_emplace(id, watched{id, std::move(connection)}).first->second;
    step(entry, &loopConnection::start);
  } catch (const std::bad_alloc&) {
    connections_.closeAndRemove(fd);
  }
}

void eventLoop::step(watched& entry, loopConnection::next (loopConnection::*action)()) {
  // Close is the starting value, so an action that throws ends its connection. The entry may be
  // gone once apply returns.
  loopConnection::next next = loopConnection::next::close;
  try {
    next = (entry.connection.get()->*action)();
  } catch (const std::exception&) {
    // Allocation failure or a library fault: this connection ends, the
    // loop goes on.
  }
  apply(entry, next);
}

void eventLoop::apply(watched& entry, loopConnection::next next) {
  uint32_t wanted = 0;
  switch (next) {
    case loopConnection::next::close:
      return close(entry);
    case loopConnection::next::handOff:
      return handOff(entry);
    case loopConnection::next::readable:
      wanted = EPOLLIN;
      break;
    case loopConnection::next::writable:
      wanted = EPOLLOUT;
      break;
  }
  if (wanted != entry.events) {
    epoll_event change{};
    change.events = wanted;
    change.data.ptr = &entry;
    // Zero events means the socket was not registered yet: the first wish adds it, later changes
    // modify it.
    const int op = entry.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(epollFd_, op, entry.connection->fd(), &change) != 0) return close(entry);
    entry.events = wanted;
  }
  const auto deadline = entry.connection->deadline();
  // The queue cannot drop an old timer, so a moved deadline adds a second one. Moved from 10 s to
  // 40 s, the entry at 10 is popped and skipped because armed says 40.
  if (deadline && deadline != entry.armed) timers_.push({*deadline, entry.id});
  entry.armed = deadline;
}

void eventLoop::handOff(watched& entry) {
  const int fd = entry.connection->fd();
  // The socket stays open here, so it must leave epoll explicitly, or events would arrive with a
  // pointer to the erased entry.
  if (entry.events != 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  adoptedConnection leaving;
  try {
    leaving = adoptedConnection{fd, steadyClock::now(), entry.connection->takeBuffered(), false};
  } catch (const std::bad_alloc&) {
    return close(entry);
  }
  watched_.erase(entry.id);
  serveBlocking_(std::move(leaving));
}

void eventLoop::close(watched& entry) {
  // Closing the socket takes it out of the epoll set as well.
  connections_.closeAndRemove(entry.connection->fd());
  watched_.erase(entry.id);
}

void eventLoop::closeAll() {
  for (auto& [id, entry] : watched_) connections_.closeAndRemove(entry.connection->fd());
  watched_.clear();
}

void eventLoop::drainAll() {
  // Ids are collected first because a step may erase its entry, which would invalidate an iterator
  // over the map.
  std::vector<uint64_t> ids;
  ids.reserve(watched_.size());
  for (const auto& [id, entry] : watched_) ids.push_back(id);
  for (uint64_t id : ids) {
    if (auto it = watched_.find(id); it != watched_.end()) step(it->second, &loopConnection::onDrain);
  }
}

void eventLoop::fireDeadlines() {
  if (timers_.empty()) return;
  const auto now = steadyClock::now();
  while (!timers_.empty() && timers_.top().at <= now) {
    const timer due = timers_.top();
    // Popped before the step, which may push a new timer.
    timers_.pop();
    // Entries of connections gone or re-armed since are stale.
    auto it = watched_.find(due.id);
    if (it == watched_.end() || it->second.armed != due.at) continue;
    step(it->second, &loopConnection::onDeadline);
  }
}

int eventLoop::waitMilliseconds() const {
  if (timers_.empty()) return -1;
  // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on 0. An overdue timer is
  // clamped to 0, as a negative timeout would wait without end.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.top().at - steadyClock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace storage::internal
