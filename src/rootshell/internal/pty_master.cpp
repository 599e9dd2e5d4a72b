/*
 * Runs the master side of a pseudo-terminal as a non-blocking descriptor whose waits all happen in
 * poll(2). Each read, write or resize first registers as a user through Use, and close() bars new
 * users, wakes the blocked ones and waits for the count to reach zero before it closes the
 * descriptor. Two eventfds carry the wake-ups, one for the close and one for the end of the
 * process. They are written once and never drained, so they stay readable and no later poll can
 * miss them.
 */
#include "rootshell/internal/pty_master.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace rootshell::internal {
namespace {

// A background job that keeps the terminal open and keeps writing must not
// keep a session streaming long after its shell has gone.
constexpr size_t kOutputAfterEndLimit = 1 << 20;

base::Error closedError() { return base::Error("pseudo-terminal is closed"); }

void signalEvent(int event) {
  uint64_t one = 1;
  // Cannot fail short of a counter overflow, which needs 2^64 signals.
  [[maybe_unused]] ssize_t written = ::write(event, &one, sizeof one);
}

base::Result<int> newEvent() {
  int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0) return base::fail(base::Error::fromErrno(errno, "create wake-up event"));
  return event;
}

base::Result<std::string> unlockTerminal(int fd) {
  if (::grantpt(fd) != 0) return base::fail(base::Error::fromErrno(errno, "grant pseudo-terminal"));
  if (::unlockpt(fd) != 0) return base::fail(base::Error::fromErrno(errno, "unlock pseudo-terminal"));
  char path[128];
  // ptsname_r hands back the error number itself, so errno is not consulted here.
  if (int err = ::ptsname_r(fd, path, sizeof path); err != 0) {
    return base::fail(base::Error::fromErrno(err, "name pseudo-terminal"));
  }
  return std::string(path);
}

}  // namespace

// Holds the descriptor open for the duration of one call.
class PtyMaster::Use {
 public:
  // Callers must test the object before touching fd_: when acquire() refused, nothing holds the
  // descriptor open and the destructor releases nothing.
  explicit Use(PtyMaster& master) : master_(master), active_(master.acquire()) {}
  ~Use() {
    if (active_) master_.release();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return active_; }

 private:
  PtyMaster& master_;
  bool active_;
};

base::Result<std::unique_ptr<PtyMaster>> PtyMaster::open(uint16_t rows, uint16_t cols) {
  // O_NOCTTY keeps the terminal from becoming the agent's own controlling terminal. O_NONBLOCK
  // makes read and write answer EAGAIN, so that waiting is left to waitReady().
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno, "open pseudo-terminal"));
  auto closeAll = [](std::initializer_list<int> fds) {
    for (int each : fds) ::close(each);
  };

  auto path = unlockTerminal(fd);
  if (!path) {
    closeAll({fd});
    return base::fail(path.error());
  }
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(fd, TIOCSWINSZ, &size) != 0) {
    // Saved first, because close(2) may overwrite errno.
    int err = errno;
    closeAll({fd});
    return base::fail(base::Error::fromErrno(err, "set terminal size"));
  }
  auto closedEvent = newEvent();
  if (!closedEvent) {
    closeAll({fd});
    return base::fail(closedEvent.error());
  }
  auto endedEvent = newEvent();
  if (!endedEvent) {
    closeAll({fd, *closedEvent});
    return base::fail(endedEvent.error());
  }
  // From here the object owns all three descriptors; until now every failure path had to close
  // those opened so far.
  return std::unique_ptr<PtyMaster>(new PtyMaster(fd, *closedEvent, *endedEvent, std::move(*path)));
}

PtyMaster::PtyMaster(int fd, int closedEvent, int endedEvent, std::string terminalPath)
    : fd_(fd), closedEvent_(closedEvent), endedEvent_(endedEvent), terminalPath_(std::move(terminalPath)) {}

PtyMaster::~PtyMaster() {
  (void)close();
  ::close(closedEvent_);
  ::close(endedEvent_);
}

bool PtyMaster::acquire() {
  std::lock_guard lock(mutex_);
  // Tested under the mutex that close() holds while setting the flag, so a call is either counted
  // before the close starts waiting or turned away.
  if (closing_) return false;
  ++users_;
  return true;
}

void PtyMaster::release() {
  std::lock_guard lock(mutex_);
  if (--users_ == 0) idle_.notify_all();
}

base::Status PtyMaster::waitReady(short events, bool wakeOnEnd) {
  // Which descriptor fired is not reported: callers loop, check the flags again and retry. A
  // writer leaves out the ended event, since that stays readable after the end and would turn its
  // wait into a busy loop.
  pollfd fds[3] = {{fd_, events, 0}, {closedEvent_, POLLIN, 0}, {endedEvent_, POLLIN, 0}};
  nfds_t count = wakeOnEnd ? 3 : 2;
  while (::poll(fds, count, -1) < 0) {
    if (errno != EINTR) return base::fail(base::Error::fromErrno(errno, "wait for pseudo-terminal"));
  }
  return {};
}

base::Result<size_t> PtyMaster::read(char* buf, size_t len) {
  Use use(*this);
  if (!use) return 0;
  for (;;) {
    if (closing_) return 0;
    // Sampled before the read, so that EAGAIN with ended set proves the buffer was empty after the
    // end. Sampled afterwards, output written between the two steps could be lost.
    bool ended = ended_.load();
    // The limit is tested before reading, so the total may pass it by part of one buffer: at
    // 1048575 bytes one more read of up to len bytes is still made.
    if (ended && readAfterEnd_.load() >= kOutputAfterEndLimit) return 0;
    ssize_t n = ::read(fd_, buf, len);
    if (n > 0) {
      if (ended) readAfterEnd_ += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
    if (n == 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    // EIO: every holder of the terminal side has closed it.
    if (err == EIO) return 0;
    if (err != EAGAIN) return base::fail(base::Error::fromErrno(err, "read pseudo-terminal"));
    // The kernel flushes pending terminal output before answering EAGAIN,
    // so after the end nothing more is on its way from the shell.
    if (ended) return 0;
    if (auto waited = waitReady(POLLIN, true); !waited) return base::fail(waited.error());
  }
}

base::Status PtyMaster::writeAll(std::string_view data) {
  Use use(*this);
  if (!use) return base::fail(closedError());
  while (!data.empty()) {
    if (closing_) return base::fail(closedError());
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      // A write may take only part of the data; the rest goes round the loop again, where a close
      // in between ends it with an error.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::fail(base::Error::fromErrno(errno, "write pseudo-terminal"));
    if (auto waited = waitReady(POLLOUT, false); !waited) return base::fail(waited.error());
  }
  return {};
}

base::Status PtyMaster::setWindowSize(uint16_t rows, uint16_t cols) {
  Use use(*this);
  if (!use) return base::fail(closedError());
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(fd_, TIOCSWINSZ, &size) != 0) {
    return base::fail(base::Error::fromErrno(errno, "set terminal size"));
  }
  return {};
}

void PtyMaster::endOutput() {
  // The flag is set before the event, so a reader woken by the event finds ended_ true on its next
  // round.
  if (!ended_.exchange(true)) signalEvent(endedEvent_);
}

base::Status PtyMaster::close() {
  std::unique_lock lock(mutex_);
  if (closing_.exchange(true)) return {};
  signalEvent(closedEvent_);
  // The wait gives up the mutex, which release() needs to count down. A second close() arriving
  // meanwhile returns success before the descriptor is closed.
  idle_.wait(lock, [this] { return users_ == 0; });
  if (::close(fd_) != 0) return base::fail(base::Error::fromErrno(errno, "close pseudo-terminal"));
  return {};
}

}  // namespace rootshell::internal
