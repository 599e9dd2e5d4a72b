// The live status file: what the running agent is doing right now, for the
// operator tool. It holds what no ledger holds and never a secret: no token,
// key or certificate goes in.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/timeutil.h"

namespace agent {

// Bumped only when a field changes meaning or goes away; new fields may be
// added without it, and readers ignore fields they do not know.
inline constexpr int64_t kLiveStatusFormat = 1;
inline constexpr std::string_view kLiveStatusTempPrefix = ".status-";

struct liveStatus {
  int64_t format = kLiveStatusFormat;
  struct agentPart {
    std::string version;
    int64_t pid = 0;
    base::Time startedAt;
    base::Time updatedAt;  // when this file was last written
    base::Duration heartbeatInterval{};
  } agent;
  struct heartbeatPart {
    std::string outcome = "pending";  // "pending", "ok" or "failed"
    base::Time lastAt;                // zero until the first heartbeat ended
    int64_t httpStatus = 0;           // 0 when no answer came
    std::string error;
    base::Time nextDueAt;
  } heartbeat;
  // While enrollment is retried: the last failure and when the next
  // attempt starts. Both empty once enrolled.
  struct enrollmentPart {
    std::string error;
    base::Time nextAttemptAt;
  } enrollment;
  struct controlPart {
    std::string state = "connecting";  // "connecting", "connected" or "disconnected"
    base::Time since;
    std::string error;  // why the last session ended
  } control;
  struct upgradePart {
    std::string outcome = "none";  // "none", "succeeded" or "failed"
    base::Time at;
    std::string message;  // the install message or the error
  } upgrade;
  struct gatewayPart {
    std::string listen;  // empty when no gateway was started
  } gateway;
  // The peers of every network whose paths the agent adapts, as its last
  // pass over the network's interface read them.
  struct peerPart {
    std::string publicKey;
    std::string path;  // "direct", "relay" or "unreachable"
    std::string endpoint;
    base::Time latestHandshakeAt;  // zero when none was completed
    bool operator==(const peerPart& other) const {
      return publicKey == other.publicKey && path == other.path && endpoint == other.endpoint &&
             latestHandshakeAt.equal(other.latestHandshakeAt);
    }
  };
  struct networkPart {
    std::string domain;
    std::string interfaceName;
    std::vector<peerPart> peers;
    bool operator==(const networkPart&) const = default;
  };
  std::vector<networkPart> networks;
};

std::string encodeLiveStatus(const liveStatus& status);
// The same object within a larger document.
void writeLiveStatus(base::json::Writer& w, const liveStatus& status);
base::Result<liveStatus> decodeLiveStatus(std::string_view text);
// A missing file comes back as a not-found error.
base::Result<liveStatus> loadLiveStatus(const std::string& path);
// Replaced whole: directory 0700 when created, file 0600.
base::Status saveLiveStatus(const std::string& path, const liveStatus& status);

// The agent's one copy of its live status, shared by the run loop, the
// control supervisor and operation tasks. Every change rewrites the file.
class liveStatusBoard {
 public:
  // An empty path keeps the status in memory only.
  liveStatusBoard(std::string path, liveStatus initial);

  void heartbeatEnded(const base::Time& at, int64_t httpStatus, const std::string& error,
                      const base::Time& nextDueAt);
  // An enrollment attempt failed; the next starts at nextAttemptAt. The
  // file stays current while the agent waits for it.
  void enrollmentFailed(const base::Time& at, const std::string& error, const base::Time& nextAttemptAt);
  void enrolled(const base::Time& at);
  void controlConnected(const base::Time& at);
  void controlDropped(const base::Time& at, const std::string& error);
  void upgradeEnded(const base::Time& at, bool succeeded, const std::string& message);
  // Empty when the gateway stopped.
  void setGatewayListen(const std::string& listen);
  // Rewrites the file only when the networks differ from those it holds:
  // handshake times, not ages, so a steady mesh writes nothing.
  void setNetworks(std::vector<liveStatus::networkPart> networks);

  liveStatus snapshot() const;

 private:
  void publishLocked();

  const std::string path_;
  mutable std::mutex mutex_;  // guards status_ and lastWriteError_
  liveStatus status_;
  std::string lastWriteError_;
};

// The status a starting agent begins with; the last upgrade outcome carries
// over from the file a previous process left (an upgrade restarts the agent).
liveStatus startingLiveStatus(const std::string& path, const base::Time& now, base::Duration heartbeatInterval);

}  // namespace agent
