/*
 * Runs the adaptive pass on a fixed schedule until its context ends. pathLoopStarter owns the
 * thread, runNetworkPathLoop does the waiting, and pathLoopTick fetches the current networks and
 * hands them to the agent. The starter must cancel before it joins, because the loop returns only
 * once its context is done.
 */
#include "networkagent/path_loop.h"

#include "base/logger.h"

namespace networkagent {

base::Duration pathLoopPeriod(base::Duration interval) {
  return interval > base::Duration::zero() ? interval : kDefaultPathLoopPeriod;
}

void pathLoopTick(const base::ContextPtr& ctx, Agent& agent, const desiredSource& desired,
                  const passListener& afterPass) {
  auto networks = desired();
  if (!networks) return;
  if (auto adapted = agent.ReconcilePaths(ctx, *networks); !adapted) {
    base::log::debug("network path reconcile failed", {{"err", adapted.error()}});
  }
  if (afterPass) afterPass(agent);
}

void runNetworkPathLoop(const base::ContextPtr& ctx, Agent& agent, base::Duration interval,
                        const desiredSource& desired, const passListener& afterPass) {
  using Clock = base::Context::Clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(pathLoopPeriod(interval));
  auto tick = Clock::now() + period;
  for (;;) {
    auto now = Clock::now();
    if (tick > now) {
      if (ctx->waitFor(tick - now)) return;
      tick += period;
    } else {
      // Missed ticks collapse into one pass. With a 4 s period and a tick due at 8 s, arriving
      // here at 17 s moves the tick to 20 s, runs one pass now and keeps the original rhythm.
      if (ctx->done()) return;
      while (tick <= now) tick += period;
    }
    pathLoopTick(ctx, agent, desired, afterPass);
  }
}

pathLoopStarter::~pathLoopStarter() {
  if (!thread_.joinable()) return;
  ctx_->cancel();
  thread_.join();
}

bool pathLoopStarter::start(const base::ContextPtr& ctx, std::shared_ptr<Agent> agent, base::Duration interval,
                            desiredSource desired, passListener afterPass) {
  bool started = false;
  std::call_once(once_, [&] {
    // A child context lets the destructor stop the loop without cancelling the caller's context.
    ctx_ = base::Context::withCancel(ctx);
    thread_ = std::thread([loopCtx = ctx_, agent = std::move(agent), interval, desired = std::move(desired),
                           afterPass = std::move(afterPass)] {
      runNetworkPathLoop(loopCtx, *agent, interval, desired, afterPass);
    });
    started = true;
  });
  return started;
}

}  // namespace networkagent
