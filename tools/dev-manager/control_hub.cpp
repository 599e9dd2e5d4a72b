/*
 * Sends operations and shell requests to remote servers and lets callers block until the answer is
 * in. Starting one records an entry and then sends it over the server's channel; received()
 * decodes what comes back, updates the entry and wakes the waiters on changed_. All of this state
 * is guarded by mutex_, and methods ending in Locked expect the caller to hold it. A server's link
 * outlives its channel, so its shells and storage stay readable after a disconnect. After
 * shutdown() waits no longer block and new channels are turned away.
 */
#include "dev-manager/control_hub.h"

#include <cstdlib>

#include "base/crypto.h"
#include "base/logger.h"

namespace devmanager {
namespace {

// This limit is shared by all servers, so a busy one can push out the history of a quiet one; the
// shell limit below counts per server.
constexpr size_t kOperationsKept = 1024;
constexpr size_t kShellsKeptPerServer = 64;

// Each random byte becomes two hex digits, so "op-" with 12 bytes gives an id of 3 + 24 = 27
// characters.
std::string randomId(std::string_view prefix, size_t bytes) {
  auto raw = base::crypto::randomBytes(bytes);
  // The random source failing is beyond repair for a process like this one.
  if (!raw) std::abort();
  return std::string(prefix) + base::crypto::hexEncode(*raw);
}

base::Error notConnected(std::string_view serverId) {
  return base::Error("server " + base::quote(serverId) + " has no control connection", base::ErrorKind::NotFound);
}

// Keeps output.size() + droppedBytes equal to the bytes received in total. With the buffer full at
// 1048576 bytes, 10 more push out the 10 oldest and raise droppedBytes by 10.
void appendOutput(shellState& shell, std::string_view bytes) {
  shell.output.append(bytes);
  if (shell.output.size() > kShellOutputLimit) {
    size_t excess = shell.output.size() - kShellOutputLimit;
    shell.output.erase(0, excess);
    shell.droppedBytes += excess;
  }
}

}  // namespace

// Sleeps until ready() holds, the hub stops or the timeout passes, and returns true only when
// ready() held on a running hub. The wait releases the lock while asleep, which lets received()
// in, and holds it again whenever ready() runs, so ready() may read the guarded state.
template <typename Ready>
bool controlHub::waitLocked(std::unique_lock<std::mutex>& lock, base::Duration timeout, Ready ready) {
  // The deadline is fixed once, so wakeups meant for other waiters do not prolong the wait. The
  // steady clock keeps it independent of wall clock changes.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  return changed_.wait_until(lock, deadline, [&] { return stopped_ || ready(); }) && !stopped_;
}

// Creates the link on the first connect and reuses it on later ones, which carries shells and
// storage over. What was open on a replaced channel is abandoned before the new one is stored,
// since its answers were due on the old connection.
void controlHub::attach(const std::string& serverId, std::shared_ptr<messageChannel> channel) {
  std::lock_guard lock(mutex_);
  // shutdown() has already let go of the stored channels, so a late one is closed here instead of
  // being kept.
  if (stopped_) {
    channel->close();
    return;
  }
  serverLink& link = links_[serverId];
  if (link.channel) {
    link.channel->close();
    abandonLocked(serverId, link, "control connection was replaced");
  }
  link.channel = std::move(channel);
  base::log::info("control connected", {{"server_id", serverId}});
  changed_.notify_all();
}

void controlHub::detach(const std::string& serverId, const messageChannel* channel) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(serverId);
  // The pointer is only compared, not dereferenced.
  if (it == links_.end() || it->second.channel.get() != channel) return;
  // The channel goes but the link entry stays, so storage() and the shells' collected output can
  // still be read.
  it->second.channel.reset();
  abandonLocked(serverId, it->second, "control connection closed");
  base::log::info("control disconnected", {{"server_id", serverId}});
  changed_.notify_all();
}

// Settles everything still open on this server and leaves finished entries as they are. It does
// not notify; the callers do that once the link is in its new state.
void controlHub::abandonLocked(const std::string& serverId, serverLink& link, std::string_view reason) {
  for (auto& [id, operation] : operations_) {
    if (operation.serverId == serverId && !operation.outcome && !operation.failure) {
      operation.failure = std::string(reason);
      operation.finishedAt = base::Time::nowUTC();
    }
  }
  for (auto& [id, shell] : link.shells) {
    if (shell.closed) continue;
    // answered may still be false here, which is why awaitShellAnswer also looks at closed.
    shell.closed = true;
    shell.exitCode = -1;
    shell.reason = std::string(reason);
  }
}

void controlHub::received(const std::string& serverId, std::string_view text) {
  // Decoding needs no shared state, so it runs before the lock is taken and a long message does
  // not hold up other callers.
  agentMessage message = decodeAgentMessage(text);
  if (std::holds_alternative<std::monostate>(message)) return;
  std::lock_guard lock(mutex_);
  auto it = links_.find(serverId);
  if (it == links_.end()) return;
  applyLocked(it->second, serverId, std::move(message));
  // Waiters for different operations and shells share one condition variable. Waking a single one
  // could pick a waiter whose entry did not change and leave the right one asleep.
  changed_.notify_all();
}

void controlHub::applyLocked(serverLink& link, const std::string& serverId, agentMessage message) {
  auto shellOf = [&link](const std::string& id) -> shellState* {
    auto it = link.shells.find(id);
    return it == link.shells.end() ? nullptr : &it->second;
  };
  if (auto* result = std::get_if<operationResultMessage>(&message)) {
    auto it = operations_.find(result->operationId);
    // A result counts once, and only from the server the operation was started on. Ids that were
    // already evicted, repeated results and results from other servers are ignored.
    if (it == operations_.end() || it->second.serverId != serverId || it->second.outcome) return;
    pendingOperation& operation = it->second;
    operation.finishedAt = base::Time::nowUTC();
    operation.error = std::move(result->error);
    if (result->status == "succeeded") {
      // The result alone does not tell which operation it answers, so the stored action and
      // payload are passed along with it. Failed operations leave the storage picture unchanged.
      applyStorageResult(link.storage, operation.action, operation.payloadJson, result->valueJson,
                         operation.finishedAt);
    }
    operation.outcome = operationOutcome{result->status, std::move(result->resultJson)};
  } else if (auto* opened = std::get_if<shellOpenedMessage>(&message)) {
    if (shellState* shell = shellOf(opened->shellId)) {
      shell->answered = true;
      shell->openError = std::move(opened->error);
      // A refused open ends the shell at once, so a caller in shellOutput does not sit out its
      // whole wait.
      if (!shell->openError.empty()) shell->closed = true;
    }
  } else if (auto* output = std::get_if<shellOutputMessage>(&message)) {
    if (shellState* shell = shellOf(output->shellId)) appendOutput(*shell, output->bytes);
  } else if (auto* closed = std::get_if<shellClosedMessage>(&message)) {
    if (shellState* shell = shellOf(closed->shellId)) {
      shell->answered = true;
      shell->closed = true;
      shell->exitCode = closed->exitCode;
      shell->reason = std::move(closed->reason);
    }
  }
}

// Returns null both for a server that never connected and for one whose channel is gone; callers
// treat the two alike.
std::shared_ptr<messageChannel> controlHub::channelLocked(std::string_view serverId) const {
  auto it = links_.find(serverId);
  return it == links_.end() ? nullptr : it->second.channel;
}

bool controlHub::connected(std::string_view serverId) const {
  std::lock_guard lock(mutex_);
  return channelLocked(serverId) != nullptr;
}

std::vector<operationRecord> controlHub::recentOperations(std::string_view serverId, size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<operationRecord> records;
  // The order queue runs from oldest to newest, so walking it backwards gives the newest first.
  // The limit counts matching records, not the operations looked at.
  for (auto id = operationOrder_.rbegin(); id != operationOrder_.rend() && records.size() < limit; ++id) {
    // at() relies on operationOrder_ and operations_ holding the same ids, so anything that adds
    // or evicts must change both, as startOperation does.
    const pendingOperation& operation = operations_.at(*id);
    if (operation.serverId != serverId) continue;
    operationRecord record{*id, operation.action, operation.startedAt, operation.finishedAt, "pending", {}};
    if (operation.outcome) {
      record.status = operation.outcome->status;
      record.error = operation.error;
    } else if (operation.failure) {
      record.status = "abandoned";
      record.error = *operation.failure;
    }
    records.push_back(std::move(record));
  }
  return records;
}

serverStorage controlHub::storage(std::string_view serverId) const {
  std::lock_guard lock(mutex_);
  auto it = links_.find(serverId);
  return it == links_.end() ? serverStorage{} : it->second.storage;
}

// True means that a close was requested. The server counts as connected until detach() runs, and
// its operations are abandoned there, not here.
bool controlHub::drop(std::string_view serverId) {
  std::lock_guard lock(mutex_);
  auto channel = channelLocked(serverId);
  if (!channel) return false;
  // The session detaches itself once the close went through.
  channel->close();
  return true;
}

base::Result<std::string> controlHub::startOperation(const std::string& serverId, std::string_view action,
                                                     std::string_view payloadJson, bool confirmed) {
  std::lock_guard lock(mutex_);
  auto channel = channelLocked(serverId);
  if (!channel) return base::fail(notConnected(serverId));
  std::string id = randomId("op-", 12);
  // The oldest operation is evicted whether or not it has finished. With 1024 kept, the next start
  // removes the first, and awaiting that id then yields NotFound.
  if (operationOrder_.size() >= kOperationsKept) {
    operations_.erase(operationOrder_.front());
    operationOrder_.pop_front();
  }
  operations_[id] = pendingOperation{.serverId = serverId,
                                     .action = std::string(action),
                                     .payloadJson = std::string(payloadJson),
                                     .startedAt = base::Time::nowUTC()};
  operationOrder_.push_back(id);
  channel->send(encodeOperation(id, action, payloadJson, confirmed));
  return id;
}

base::Result<operationOutcome> controlHub::awaitOperation(const std::string& operationId, base::Duration timeout) {
  std::unique_lock lock(mutex_);
  auto settled = [&] {
    // A missing id counts as settled, so an unknown or evicted operation fails with NotFound
    // instead of running into the timeout.
    auto it = operations_.find(operationId);
    return it == operations_.end() || it->second.outcome || it->second.failure;
  };
  if (!waitLocked(lock, timeout, settled)) {
    return base::fail(base::Error("no result for operation " + operationId + " within " + base::formatDuration(timeout),
                                  base::ErrorKind::DeadlineExceeded));
  }
  // The lock was released during the wait, so the entry has to be looked up afresh; it may have
  // been evicted meanwhile.
  auto it = operations_.find(operationId);
  if (it == operations_.end()) {
    return base::fail(base::Error("unknown operation " + base::quote(operationId), base::ErrorKind::NotFound));
  }
  if (it->second.failure) return base::fail(base::Error(*it->second.failure));
  // The wait ended with the entry present and no failure, so outcome must be set. It is copied and
  // stays in place, so the same operation can be awaited again.
  return *it->second.outcome;
}

base::Result<std::string> controlHub::openShell(const std::string& serverId, std::string_view command, uint16_t rows,
                                                uint16_t cols) {
  std::lock_guard lock(mutex_);
  auto channel = channelLocked(serverId);
  if (!channel) return base::fail(notConnected(serverId));
  // channelLocked found a channel, so the link exists and this lookup does not insert one.
  serverLink& link = links_[serverId];
  if (link.shellOrder.size() >= kShellsKeptPerServer) {
    link.shells.erase(link.shellOrder.front());
    link.shellOrder.pop_front();
  }
  std::string id = randomId("sh-", 8);
  link.shells[id] = shellState{};
  link.shellOrder.push_back(id);
  channel->send(encodeShellOpen(id, rows, cols, command));
  return id;
}

// The pointer leads into the map and is valid only while mutex_ stays held and the shell is not
// evicted. Callers that return the state copy it before unlocking.
base::Result<shellState*> controlHub::shellLocked(const std::string& serverId, const std::string& shellId) {
  auto link = links_.find(serverId);
  if (link != links_.end()) {
    auto shell = link->second.shells.find(shellId);
    if (shell != link->second.shells.end()) return &shell->second;
  }
  return base::fail(base::Error("unknown shell " + base::quote(shellId) + " of server " + base::quote(serverId),
                                base::ErrorKind::NotFound));
}

base::Result<shellState> controlHub::awaitShellAnswer(const std::string& serverId, const std::string& shellId,
                                                      base::Duration timeout) {
  std::unique_lock lock(mutex_);
  auto answered = [&] {
    auto shell = shellLocked(serverId, shellId);
    return !shell || (*shell)->answered || (*shell)->closed;
  };
  bool settled = waitLocked(lock, timeout, answered);
  auto shell = shellLocked(serverId, shellId);
  // Checked before the timeout, so a shell that vanished during the wait reports NotFound. A
  // refused open is no error here: it comes back as a state with openError set.
  if (!shell) return base::fail(shell.error());
  if (!settled) {
    return base::fail(base::Error("the agent did not answer the shell open within " + base::formatDuration(timeout),
                                  base::ErrorKind::DeadlineExceeded));
  }
  return **shell;
}

base::Status controlHub::shellInput(const std::string& serverId, const std::string& shellId, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  auto shell = shellLocked(serverId, shellId);
  if (!shell) return base::fail(shell.error());
  auto channel = channelLocked(serverId);
  if (!channel) return base::fail(notConnected(serverId));
  channel->send(encodeShellInput(shellId, bytes));
  return {};
}

// Only asks the agent to close. The shell is marked closed when the agent's close message arrives
// or the connection is abandoned.
base::Status controlHub::closeShell(const std::string& serverId, const std::string& shellId) {
  std::lock_guard lock(mutex_);
  auto shell = shellLocked(serverId, shellId);
  if (!shell) return base::fail(shell.error());
  auto channel = channelLocked(serverId);
  if (!channel) return base::fail(notConnected(serverId));
  channel->send(encodeShellClose(shellId));
  return {};
}

base::Result<shellState> controlHub::shellOutput(const std::string& serverId, const std::string& shellId,
                                                 base::Duration wait) {
  std::unique_lock lock(mutex_);
  // The result is ignored on purpose: running out of time is normal for a live shell, and the
  // caller then gets what has been collected so far. A zero wait makes this a plain snapshot.
  waitLocked(lock, wait, [&] {
    auto shell = shellLocked(serverId, shellId);
    return !shell || (*shell)->closed;
  });
  auto shell = shellLocked(serverId, shellId);
  if (!shell) return base::fail(shell.error());
  return **shell;
}

void controlHub::shutdown() {
  std::lock_guard lock(mutex_);
  // Set under the lock before the notify, so that a woken waiter sees it and leaves instead of
  // going back to sleep.
  stopped_ = true;
  // The sessions must not outlive the servers that run them.
  for (auto& [id, link] : links_) link.channel.reset();
  changed_.notify_all();
}

}  // namespace devmanager
