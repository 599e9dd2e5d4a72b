// The control connections of all servers, one per server (a new one
// replaces the old), and what came back over them: operation results and
// shell output. The admin API starts operations and shells here and waits
// for their answers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "dev-manager/control_messages.h"
#include "dev-manager/message_channel.h"
#include "dev-manager/storage_report.h"

namespace devmanager {

// Output kept per shell: the latest bytes, the older ones are counted as dropped.
inline constexpr size_t kShellOutputLimit = 1 << 20;

struct shellState {
  bool answered = false;  // the agent replied to the open
  std::string openError;  // its error when the open failed
  std::string output;
  uint64_t droppedBytes = 0;
  bool closed = false;
  int64_t exitCode = 0;
  std::string reason;
};

struct operationOutcome {
  std::string status;      // "succeeded" or "failed"
  std::string resultJson;  // the ServerOperationResult object
};

// An operation as the console lists it.
struct operationRecord {
  std::string id;
  std::string action;
  base::Time startedAt;
  base::Time finishedAt;  // zero while pending
  std::string status;     // "pending", "succeeded", "failed" or "abandoned"
  std::string error;      // the agent's error text, or why the operation was abandoned
};

class controlHub {
 public:
  // The websocket server's side.
  void attach(const std::string& serverId, std::shared_ptr<messageChannel> channel);
  // Only the current channel detaches; a replaced one has nothing left here.
  void detach(const std::string& serverId, const messageChannel* channel);
  void received(const std::string& serverId, std::string_view text);

  // The admin side. Errors: NotFound when the server has no connection or
  // the shell is unknown, DeadlineExceeded when the wait ran out.
  bool connected(std::string_view serverId) const;
  // The server's latest operations, newest first.
  std::vector<operationRecord> recentOperations(std::string_view serverId, size_t limit) const;
  // What the server's storage operations reported so far.
  serverStorage storage(std::string_view serverId) const;
  bool drop(std::string_view serverId);
  base::Result<std::string> startOperation(const std::string& serverId, std::string_view action,
                                           std::string_view payloadJson, bool confirmed);
  base::Result<operationOutcome> awaitOperation(const std::string& operationId, base::Duration timeout);
  base::Result<std::string> openShell(const std::string& serverId, std::string_view command, uint16_t rows,
                                      uint16_t cols);
  // Waits until the agent answered the open (or the shell ended).
  base::Result<shellState> awaitShellAnswer(const std::string& serverId, const std::string& shellId,
                                            base::Duration timeout);
  base::Status shellInput(const std::string& serverId, const std::string& shellId, std::string_view bytes);
  base::Status closeShell(const std::string& serverId, const std::string& shellId);
  // Waits until the shell closed or the wait ran out, then returns all it has.
  base::Result<shellState> shellOutput(const std::string& serverId, const std::string& shellId, base::Duration wait);

  // Wakes every waiter and lets go of every channel; waits return at once
  // from now on.
  void shutdown();

 private:
  struct serverLink {
    std::shared_ptr<messageChannel> channel;
    std::map<std::string, shellState> shells;
    std::deque<std::string> shellOrder;  // oldest first, for eviction
    serverStorage storage;
  };
  struct pendingOperation {
    std::string serverId;
    std::string action;
    std::string payloadJson;
    base::Time startedAt;
    base::Time finishedAt;
    std::optional<operationOutcome> outcome;
    std::string error;  // the agent's, with the outcome
    std::optional<std::string> failure;
  };

  // Operations waiting on this server fail, open shells end.
  void abandonLocked(const std::string& serverId, serverLink& link, std::string_view reason);
  void applyLocked(serverLink& link, const std::string& serverId, agentMessage message);
  std::shared_ptr<messageChannel> channelLocked(std::string_view serverId) const;
  base::Result<shellState*> shellLocked(const std::string& serverId, const std::string& shellId);
  template <typename Ready>
  bool waitLocked(std::unique_lock<std::mutex>& lock, base::Duration timeout, Ready ready);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::map<std::string, serverLink, std::less<>> links_;
  std::map<std::string, pendingOperation> operations_;
  std::deque<std::string> operationOrder_;  // oldest first, for eviction
};

}  // namespace devmanager
