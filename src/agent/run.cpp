/*
 * Runs the agent from start until its context ends or a step fails for good. Startup binds the
 * stored state to the configured Manager and pool, enrolls if needed and then starts the control
 * supervisor, storage gateway and optional parts. After that, cycles run one at a time: renew the
 * certificate if due, send a heartbeat and, if it succeeded, sync allocations and then networks.
 * The state is held by the run loop; a new enrollment is saved to disk first and then shared with
 * the other tasks through the state source. The status board follows each step.
 */
#include "agent/run.h"

#include <malloc.h>

#include <memory>

#include "agent/allocation_sync.h"
#include "agent/duties.h"
#include "agent/enrollment.h"
#include "agent/facts.h"
#include "agent/heartbeat.h"
#include "agent/host_containers.h"
#include "agent/live_status.h"
#include "agent/network_sync.h"
#include "agent/state.h"
#include "agent/task_group.h"
#include "agent/telemetry.h"
#include "base/logger.h"
#include "hoststats/linux_host.h"
#include "identity/device.h"

namespace agent {
namespace {

class runLoop {
 public:
  runLoop(const base::ContextPtr& ctx, const config& cfg, std::shared_ptr<liveStatusBoard> status)
      : ctx_(ctx), cfg_(cfg), status_(std::move(status)) {}

  base::Status start();
  base::Status enableNetworkAgent();
  base::Status enableAllocationExecutor();
  // nextDueAt: when the cycle after this one is due.
  base::Status cycle(const base::Time& nextDueAt);
  // Null until start has succeeded, so the control supervisor can be started only after that.
  const std::shared_ptr<serverAgentStateSource>& source() const { return source_; }

 private:
  base::Status bindState();
  base::Status reenroll(const serverFacts& facts);
  // Enrolls until it succeeds, keeping the status file current meanwhile.
  base::Result<agentState> enrollReportingStatus(const serverFacts& facts);
  void syncNetworks();
  void syncAllocations(std::optional<hostContainers> containers);

  base::ContextPtr ctx_;
  // A reference, unlike the context: the configuration must outlive the loop.
  const config& cfg_;
  std::shared_ptr<liveStatusBoard> status_;
  hoststats::LinuxHost host_;
  agentState state_;
  std::shared_ptr<serverAgentStateSource> source_;
  telemetryCounterState counters_;
  std::shared_ptr<networkagent::Agent> network_;  // only with --network-agent
  std::unique_ptr<executor::allocationExecutor> executor_;  // only with --executor
};

base::Status runLoop::bindState() {
  auto loaded = loadState(cfg_.StatePath);
  if (!loaded) return base::fail(loaded.error());
  state_ = std::move(*loaded);
  // A state without a Manager was never bound.
  if (!state_.manager.empty() && (state_.manager != cfg_.Manager || state_.pool_id != cfg_.PoolID)) {
    return base::failf("existing server identity is bound to a different Manager or pool");
  }
  // A stored key is kept, so the device identity stays the same over restarts.
  if (state_.device_private_key.empty()) {
    auto key = identity::NewPrivateKey();
    if (!key) return base::fail(key.error());
    auto publicKey = identity::PublicKey(*key);
    if (!publicKey) return base::fail(publicKey.error());
    state_.device_private_key = std::move(*key);
    state_.device_identity = publicKey->deviceIdentity;
  }
  state_.manager = cfg_.Manager;
  state_.pool_id = cfg_.PoolID;
  // Saved before any enrollment, so an agent stopped while still retrying comes back with the same
  // key and the same binding.
  return saveState(cfg_.StatePath, state_);
}

base::Status runLoop::start() {
  if (auto bound = bindState(); !bound) return bound;
  auto facts = collectFacts(ctx_, cfg_, host_);
  if (!facts) return base::fail(facts.error());
  // Any one of three things forces an enrollment: no server id, no connection token, or a
  // certificate due for renewal.
  bool needed = state_.server_id.empty() || state_.connection_token.empty() ||
                certificateNeedsRenewal(cfg_.RequireMTLS, base::Time::nowUTC(), state_);
  if (needed) {
    auto enrolled = enrollReportingStatus(*facts);
    if (!enrolled) return base::fail(enrolled.error());
    state_ = std::move(*enrolled);
    // A failed save ends the start before the source exists, so no task works with an identity
    // that is missing from disk.
    if (auto saved = saveState(cfg_.StatePath, state_); !saved) return saved;
  }
  base::log::info("server enrolled",
                  {{"server_id", state_.server_id}, {"pool_id", state_.pool_id}, {"runtime", facts->runtime}});
  source_ = std::make_shared<serverAgentStateSource>(state_);
  return {};
}

base::Result<agentState> runLoop::enrollReportingStatus(const serverFacts& facts) {
  auto reportFailure = [this](const base::Error& error, const base::Time& nextAttemptAt) {
    status_->enrollmentFailed(base::Time::nowUTC(), error.message(), nextAttemptAt);
  };
  auto enrolled = enrollWithRetry(ctx_, cfg_, state_, facts, reportFailure);
  if (enrolled) status_->enrolled(base::Time::nowUTC());
  return enrolled;
}

// Replaces the identity while other tasks run. The order is memory, disk, then the shared source:
// if the save fails, the source keeps the old state and the error ends the run through cycle.
base::Status runLoop::reenroll(const serverFacts& facts) {
  auto enrolled = enrollReportingStatus(facts);
  if (!enrolled) return base::fail(enrolled.error());
  state_ = std::move(*enrolled);
  if (auto saved = saveState(cfg_.StatePath, state_); !saved) return saved;
  source_->Store(state_);
  return {};
}

base::Status runLoop::enableNetworkAgent() {
  if (!cfg_.NetworkAgent) return {};
  auto created = newNetworkAgent(cfg_);
  if (!created) return base::fail(created.error());
  network_ = std::move(*created);
  base::log::info("network agent enabled", {{"state", cfg_.NetworkStatePath}});
  return {};
}

void runLoop::syncNetworks() {
  if (!network_) return;
  // A failed sync is logged and the cycle goes on; a failure while the agent is stopping is
  // expected and stays out of the log.
  if (auto synced = synchronizeNetworks(ctx_, *network_, cfg_, state_); !synced && !ctx_->done()) {
    base::log::warn("network sync failed", {{"err", synced.error()}});
  }
  // Reached after a failed sync too, so the status shows the networks as the agent has them now.
  status_->setNetworks(networkStatusOf(*network_));
  startNetworkPathLoop(ctx_, network_, cfg_.NetworkPathInterval, status_);
}

// An error returned from here ends the run, so failures that the next cycle may cure are logged
// and return success. A failure to collect facts does either: it ends the run during a certificate
// renewal, but otherwise costs just this heartbeat.
base::Status runLoop::cycle(const base::Time& nextDueAt) {
  if (certificateNeedsRenewal(cfg_.RequireMTLS, base::Time::nowUTC(), state_)) {
    auto facts = collectFacts(ctx_, cfg_, host_);
    if (!facts) return base::fail(facts.error());
    if (auto renewed = reenroll(*facts); !renewed) return renewed;
  }
  auto facts = collectFacts(ctx_, cfg_, host_);
  if (!facts) {
    base::log::warn("collect server facts", {{"err", facts.error()}});
    // Status 0 marks a heartbeat that got no HTTP answer, here because it was not sent.
    status_->heartbeatEnded(base::Time::nowUTC(), 0, "collect server facts: " + facts.error().message(), nextDueAt);
    return {};
  }
  auto containers = listHostContainers(cfg_.DockerBinary, ctx_);
  DockerContainerCounts counts;
  // The counts are copied now because the listing itself is moved into the allocation sync below.
  // If listing failed, they keep their defaults and the heartbeat still goes out.
  if (containers) counts = {containers->listing.total, containers->listing.running};
  auto telemetry = collectTelemetry(counters_, host_, counts, ctx_);
  auto outcome = heartbeat(ctx_, cfg_, state_, *facts, telemetry);
  // A heartbeat the stop itself cut short is no failure: the agent is leaving.
  if (ctx_->done()) return base::fail(ctx_->errOrCancelled());
  status_->heartbeatEnded(base::Time::nowUTC(), outcome.status, outcome.ok() ? "" : outcome.err->message(),
                          nextDueAt);
  if (!outcome.ok()) {
    base::log::warn("server heartbeat failed", {{"status", outcome.status}, {"err", *outcome.err}});
    // These two mean the Manager refused the identity, so the token is dropped and the agent
    // enrolls again; the syncs wait for the next cycle's heartbeat. Any other failure, such as
    // 503, keeps the identity and tries again at the next tick.
    if (outcome.status == 401 || outcome.status == 403) {
      state_.connection_token.clear();
      return reenroll(*facts);
    }
    return {};  // no syncs after a failed heartbeat
  }
  syncAllocations(std::move(containers));
  syncNetworks();
  return {};
}

base::Status runLoop::enableAllocationExecutor() {
  auto created = createAllocationExecutor(cfg_);
  if (!created) return base::fail(created.error());
  executor_ = std::move(*created);
  return {};
}

void runLoop::syncAllocations(std::optional<hostContainers> containers) {
  // With no executor the cycle goes straight on to the network sync.
  if (!executor_) return;
  if (auto synced = synchronizeAllocations(ctx_, *executor_, cfg_, state_, std::move(containers));
      !synced && !ctx_->done()) {
    base::log::warn("allocation sync failed", {{"err", synced.error()}});
  }
}

}  // namespace

base::Status run(const base::ContextPtr& ctx, const config& cfg) {
  // Written before enrollment, which may retry for long: the file shows the
  // agent is up while it does.
  auto status = std::make_shared<liveStatusBoard>(
      cfg.StatusPath, startingLiveStatus(cfg.StatusPath, base::Time::nowUTC(), cfg.Heartbeat));
  runLoop loop(ctx, cfg, status);
  if (auto started = loop.start(); !started) return started;
  // Declared after loop, so whichever return is taken the task group is destroyed first, while
  // loop and its state source still exist.
  taskGroup tasks(ctx);
  startControlSupervisor(tasks, cfg, loop.source(), status);
  if (auto enabled = loop.enableAllocationExecutor(); !enabled) return enabled;
  startStorageGateway(tasks, cfg, status);
  if (auto enabled = loop.enableNetworkAgent(); !enabled) return enabled;

  // Like a ticker that keeps at most one pending tick: a cycle that overran
  // is followed by one more at once, then the schedule resumes.
  const auto period = cfg.Heartbeat;
  // The first cycle runs at once; tick is the time the one after it is due.
  auto tick = base::Context::Clock::now() + period;
  for (;;) {
    const auto dueIn = tick - base::Context::Clock::now();
    // The schedule runs on the context's clock, while the status file needs a calendar time, so
    // the remaining wait is added to the current UTC time.
    const auto nextDueAt = base::Time::nowUTC().add(dueIn);
    if (auto result = loop.cycle(nextDueAt); !result) return result;
    // A cycle's handshakes and documents are freed by now, but glibc keeps
    // their pages; hand them back so the agent idles at what it holds.
    malloc_trim(0);
    // With a period of 60 s, a first cycle ending at 130 s missed the ticks at 60 and 120: tick
    // moves to 180 and the next cycle starts at once. If that one ends at 135 s, the loop waits 45
    // s and tick becomes 240. The period must be above zero, or the catch-up would not end.
    auto now = base::Context::Clock::now();
    if (tick > now) {
      if (ctx->waitFor(tick - now)) return base::fail(ctx->errOrCancelled());
      tick += period;
    } else {
      // This branch does not wait, so it has to check for a stop itself; otherwise cycles that
      // keep overrunning would start another one after the context ended.
      if (ctx->done()) return base::fail(ctx->errOrCancelled());
      while (tick <= now) tick += period;
    }
  }
}

}  // namespace agent
