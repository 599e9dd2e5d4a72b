// What `status` reports: read once from the files the agent writes (the
// state file, the live status file, the ledgers and the replicas) and
// judged against the time it was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/live_status.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace agentctl {

// The live status is stale when nothing rewrote it for this long beyond
// two heartbeat intervals: the agent rewrites it after every heartbeat.
inline constexpr base::Duration kStatusGrace = std::chrono::seconds(60);

struct enrollmentView {
  bool enrolled = false;  // a server id and connection token are on disk
  std::string serverID;
  std::string poolID;
  std::string manager;
  std::string deviceIdentity;
  base::Time certificateExpiresAt;  // zero: no client certificate
};

struct agentView {
  bool running = false;
  std::string notRunningReason;      // when not running: what showed it
  std::optional<agent::liveStatus> live;  // absent when the file is missing or unreadable
  base::Duration statusAge{};
};

struct allocationView {
  std::string id;
  std::string runtimeName;
  int64_t epoch = 0;
  std::string observedState;
  std::string lastError;
  base::Time retryAfter;  // zero: no retry pending
};

struct networkView {
  std::string domain;
  std::string interfaceName;
  int64_t generation = 0;
  std::string status;
  std::string lastError;
  // From the live status: the peers of a network whose paths the agent adapts.
  std::vector<agent::liveStatus::peerPart> peers;
};

struct replicaView {
  std::string pool;
  int64_t objects = 0;
  int64_t bytes = 0;  // objects without a recorded size count as 0
  base::Time generatedAt;
  std::string error;  // the replica is there but its manifest does not read
};

struct mountView {
  std::string id;
  std::string pool;
  std::string path;
  std::string mode;
  std::string driver;
  std::string mountedAt;
};

struct statusReport {
  base::Time readAt;
  enrollmentView enrollment;
  agentView agent;
  std::vector<allocationView> allocations;
  std::vector<networkView> networks;
  std::vector<replicaView> replicas;
  std::vector<mountView> mounts;
  // Why the exit status is 1; empty when all is well.
  std::vector<std::string> attention;
};

// Fails only when a file the agent wrote exists but cannot be read or
// decoded (exit status 2); missing files are empty.
base::Result<statusReport> gatherStatus(const agent::config& cfg, const base::Time& now);

// Whether a process with this id exists (one of another user's counts).
bool processExists(int64_t pid);

}  // namespace agentctl
