/*
 * Builds the status report from the files and directories named in the agent's configuration. The
 * readers each fill one part, and gathering stops at the first one that returns an error, so there
 * is no partly filled report. Ages are judged against the single time the caller passes in. Peers
 * are joined to the ledger's networks once both sources are read, and the attention list comes
 * last because it looks at the finished parts.
 */
#include "agentctl/report.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "agent/state.h"
#include "base/fsx.h"
#include "executor/ledger.h"
#include "executor/records.h"
#include "networkagent/ledger.h"
#include "storage/mount_ledger.h"
#include "storage/replica_id.h"
#include "storage/replica_sync.h"

namespace agentctl {
namespace {

base::Result<enrollmentView> readEnrollment(const agent::config& cfg) {
  auto state = agent::loadState(cfg.StatePath);
  if (!state) return base::fail(base::Error::wrap("read agent state " + cfg.StatePath, state.error()));
  enrollmentView view;
  // Both are needed: a server id without a connection token still counts as not enrolled.
  view.enrolled = !state->server_id.empty() && !state->connection_token.empty();
  view.serverID = state->server_id;
  // What the state file recorded wins over the configuration, which fills in only when the
  // recorded value is empty.
  view.poolID = state->pool_id.empty() ? cfg.PoolID : state->pool_id;
  view.manager = state->manager.empty() ? cfg.Manager : state->manager;
  view.deviceIdentity = state->device_identity;
  // Without a certificate the time stays zero even if the state holds a date, since the renderers
  // take zero to mean there is none.
  if (!state->device_certificate.empty()) view.certificateExpiresAt = state->device_certificate_expires_at;
  return view;
}

base::Result<agentView> readAgent(const agent::config& cfg, const base::Time& now) {
  agentView view;
  auto live = agent::loadLiveStatus(cfg.StatusPath);
  if (!live) {
    // A missing status file is an ordinary finding, reported as not running. Another failure to
    // load it ends the whole report.
    if (!base::isNotFound(live.error())) {
      return base::fail(base::Error::wrap("read status file " + cfg.StatusPath, live.error()));
    }
    view.notRunningReason = "no status file";
    return view;
  }
  view.statusAge = now.sub(live->agent.updatedAt);
  // With a 30 second heartbeat the limit is 2 * 30 + 60 = 120 seconds.
  base::Duration limit = 2 * live->agent.heartbeatInterval + kStatusGrace;
  // A retried enrollment writes the file at each attempt, which may come
  // further apart than heartbeats.
  if (!live->enrollment.nextAttemptAt.isZero()) {
    // If the next attempt is due 300 seconds after the last update, the limit grows from 120 to
    // 300 + 60 = 360 seconds. Taking the larger means a near attempt cannot shorten it.
    limit = std::max(limit, live->enrollment.nextAttemptAt.sub(live->agent.updatedAt) + kStatusGrace);
  }
  // Age is tested before the process id because an old file's id may since have been given to
  // another process. An age exactly at the limit still passes.
  if (view.statusAge > limit) {
    view.notRunningReason = "status file not updated for " + base::formatDuration(view.statusAge);
  } else if (!processExists(live->agent.pid)) {
    view.notRunningReason = "process " + std::to_string(live->agent.pid) + " is gone";
  } else {
    view.running = true;
  }
  // Kept for a stale or dead agent too, so its last status can be shown. The move must stay after
  // the checks above, which still read from it.
  view.live = std::move(*live);
  return view;
}

base::Result<std::vector<allocationView>> readAllocations(const agent::config& cfg) {
  auto ledger = executor::loadAllocationLedger(cfg.AllocationStatePath);
  if (!ledger) return base::fail(base::Error::wrap("read allocation ledger " + cfg.AllocationStatePath, ledger.error()));
  std::vector<allocationView> views;
  for (const auto& [id, record] : ledger->records) {
    // Values are matched to the view's fields by position, and several neighbours are strings, so
    // a swap here or in the struct would still compile.
    views.push_back({id, record.runtime_name, record.placement_epoch, record.observed_state, record.last_error,
                     record.retry_not_before});
  }
  return views;
}

base::Result<std::vector<networkView>> readNetworks(const agent::config& cfg) {
  auto ledger = networkagent::loadLedger(cfg.NetworkStatePath);
  if (!ledger) return base::fail(base::Error::wrap("read network ledger " + cfg.NetworkStatePath, ledger.error()));
  std::vector<networkView> views;
  for (const auto& [id, record] : *ledger) {
    // The peers are left empty here; attachPeers fills them from the live status.
    views.push_back({id, record.interface_name, record.applied_generation, record.status, record.last_error});
  }
  return views;
}

// Returns a view even on failure, with the message in its error field, so one unreadable manifest
// does not hide the other replicas or end the report.
replicaView readReplica(const std::string& nodeRoot, const std::string& pool) {
  replicaView view;
  view.pool = pool;
  auto manifest = storage::loadLocalStorageReplica(nodeRoot, pool);
  if (!manifest) {
    view.error = manifest.error().message();
    return view;
  }
  view.generatedAt = manifest->generated_at;
  view.objects = static_cast<int64_t>(manifest->objects.size());
  // A negative size counts as 0, so sizes of 100, -1 and 50 add up to 150.
  for (const auto& object : manifest->objects) view.bytes += std::max<int64_t>(object.size_bytes, 0);
  return view;
}

// Only directories named as pools are replicas; the sync's own working
// directory starts with "." and is no pool name.
base::Result<std::vector<replicaView>> readReplicas(const agent::config& cfg) {
  std::vector<replicaView> views;
  if (cfg.StorageNodeRoot.empty()) return views;
  DIR* dir = ::opendir(cfg.StorageNodeRoot.c_str());
  if (dir == nullptr) {
    // A root that was never created means no replicas, the same as an unset one; other failures
    // are errors.
    if (errno == ENOENT) return views;
    return base::fail(base::Error::fromErrno(errno, "list storage replicas", cfg.StorageNodeRoot));
  }
  std::vector<std::string> pools;
  while (const dirent* entry = ::readdir(dir)) {
    // Copied because a later readdir may overwrite the entry.
    const std::string name = entry->d_name;
    if (name.starts_with('.') || !storage::validStorageReplicaID(name)) continue;
    struct stat info {};
    const std::string path = base::fsx::joinPath({cfg.StorageNodeRoot, name});
    // lstat does not follow links, so a symbolic link to a directory is skipped. So is an entry
    // that vanished since it was listed.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    pools.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting keeps the report the same from run to run.
  std::sort(pools.begin(), pools.end());
  for (const auto& pool : pools) views.push_back(readReplica(cfg.StorageNodeRoot, pool));
  return views;
}

base::Result<std::vector<mountView>> readMounts(const agent::config& cfg) {
  auto ledger = storage::loadStorageMountLedger(cfg.StorageStatePath);
  if (!ledger) return base::fail(base::Error::wrap("read storage mount ledger " + cfg.StorageStatePath, ledger.error()));
  std::vector<mountView> views;
  for (const auto& [id, record] : *ledger) {
    views.push_back({id, record.pool_id, record.mount_path, record.mode, record.driver, record.mounted_at});
  }
  return views;
}

// Matched by domain: the ledger says which networks there are, the live
// status what the last pass saw of their peers.
void attachPeers(std::vector<networkView>& networks, const std::optional<agent::liveStatus>& live) {
  if (!live) return;
  for (auto& network : networks) {
    for (const auto& seen : live->networks) {
      // A ledger network with no match keeps an empty peer list, and a live network the ledger
      // lacks is dropped.
      if (seen.domain == network.domain) network.peers = seen.peers;
    }
  }
}

// The checks are independent: a stale agent whose last recorded heartbeat failed gives two
// reasons. Unreadable replicas and the control connection's state add none.
std::vector<std::string> attentionOf(const statusReport& report) {
  std::vector<std::string> reasons;
  if (!report.enrollment.enrolled) reasons.push_back("not enrolled");
  if (!report.agent.running) reasons.push_back("agent not running: " + report.agent.notRunningReason);
  if (report.agent.live && report.agent.live->heartbeat.outcome == "failed") {
    reasons.push_back("heartbeat failed: " + report.agent.live->heartbeat.error);
  }
  for (const auto& allocation : report.allocations) {
    if (allocation.observedState == executor::kStateFailed) {
      reasons.push_back("allocation " + allocation.id + " failed: " + allocation.lastError);
    }
  }
  for (const auto& network : report.networks) {
    if (network.status == "failed") reasons.push_back("network " + network.domain + " failed: " + network.lastError);
  }
  return reasons;
}

}  // namespace

bool processExists(int64_t pid) {
  // kill() takes zero and negative ids as process groups; zero would name the caller's own group
  // and seem to exist.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the target. EPERM means the process is there but may
  // not be signalled by this user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

base::Result<statusReport> gatherStatus(const agent::config& cfg, const base::Time& now) {
  statusReport report;
  report.readAt = now;
  auto enrollment = readEnrollment(cfg);
  if (!enrollment) return base::fail(enrollment.error());
  report.enrollment = std::move(*enrollment);
  auto agentPart = readAgent(cfg, now);
  if (!agentPart) return base::fail(agentPart.error());
  report.agent = std::move(*agentPart);
  auto allocations = readAllocations(cfg);
  if (!allocations) return base::fail(allocations.error());
  report.allocations = std::move(*allocations);
  auto networks = readNetworks(cfg);
  if (!networks) return base::fail(networks.error());
  report.networks = std::move(*networks);
  // Needs both the agent's part and the networks, so it must follow their two reads.
  attachPeers(report.networks, report.agent.live);
  auto replicas = readReplicas(cfg);
  if (!replicas) return base::fail(replicas.error());
  report.replicas = std::move(*replicas);
  auto mounts = readMounts(cfg);
  if (!mounts) return base::fail(mounts.error());
  report.mounts = std::move(*mounts);
  report.attention = attentionOf(report);
  return report;
}

}  // namespace agentctl
