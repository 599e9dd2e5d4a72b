// An epoll loop on its own thread, owning the connections handed to it.
// Requests are served here but for uploads, whose connection goes to
// serveBlocking and may come back through adopt() afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "storage/internal/connection_set.h"
#include "storage/internal/loop_connection.h"

namespace storage::internal {

class eventLoop {
 public:
  using blockingServer = std::function<void(adoptedConnection)>;

  // The connection set closes every socket, so shutdown can wait for them.
  static base::Result<std::unique_ptr<eventLoop>> create(const loopContext& context, connectionSet& connections,
                                                         blockingServer serveBlocking);
  ~eventLoop();
  eventLoop(const eventLoop&) = delete;
  eventLoop& operator=(const eventLoop&) = delete;

  // Runs on the calling thread until stop().
  void run();

  // Thread-safe. adopt is false once the loop has stopped: the caller
  // still owns the socket then.
  bool adopt(adoptedConnection connection);
  // Closes idle connections; the others end after their current request.
  void drain();
  // Closes every connection and ends run().
  void stop();

 private:
  struct watched {
    uint64_t id;
    std::unique_ptr<loopConnection> connection;
    uint32_t events = 0;  // what epoll watches for
    std::optional<steadyClock::time_point> armed;
  };
  struct timer {
    steadyClock::time_point at;
    uint64_t id;
    bool operator>(const timer& other) const { return at > other.at; }
  };

  eventLoop(const loopContext& context, connectionSet& connections, blockingServer serveBlocking, int epollFd,
            int wakeFd);

  void wake();
  // False once stop was asked for.
  bool takeCommands();
  void addConnection(adoptedConnection adopted);
  // Runs one action of the connection and applies what it waits for next.
  void step(watched& entry, loopConnection::next (loopConnection::*action)());
  void apply(watched& entry, loopConnection::next next);
  void handOff(watched& entry);
  void close(watched& entry);
  void closeAll();
  void drainAll();
  void fireDeadlines();
  int waitMilliseconds() const;

  const loopContext& context_;
  connectionSet& connections_;
  const blockingServer serveBlocking_;
  const int epollFd_;
  const int wakeFd_;  // an eventfd: commands are waiting

  // Loop thread only. Elements of an unordered_map keep their address, so
  // epoll carries a pointer to its entry.
  std::unordered_map<uint64_t, watched> watched_;
  uint64_t nextId_ = 1;
  std::priority_queue<timer, std::vector<timer>, std::greater<>> timers_;
  bool drained_ = false;

  std::mutex mutex_;  // guards the commands below
  std::vector<adoptedConnection> inbox_;
  bool drainAsked_ = false;
  bool stopAsked_ = false;
};

}  // namespace storage::internal
