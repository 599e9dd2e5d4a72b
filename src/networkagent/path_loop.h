// The local path loop: between network syncs, every few seconds, the
// adaptive pass over the last desired networks the Manager sent. It never
// talks to the Manager.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "networkagent/agent.h"

namespace networkagent {

// The desired networks of the last successful sync; null before the first.
using desiredSource = std::function<std::shared_ptr<const std::vector<NetworkDesired>>()>;

// Called after every pass, whatever its outcome; may be empty.
using passListener = std::function<void(const Agent&)>;

inline constexpr base::Duration kDefaultPathLoopPeriod = std::chrono::seconds(4);

// The interval when above zero, else 4 seconds.
base::Duration pathLoopPeriod(base::Duration interval);

// One adaptive pass over the published networks; nothing before the first
// publication. A failure is logged at debug level only.
void pathLoopTick(const base::ContextPtr& ctx, Agent& agent, const desiredSource& desired,
                  const passListener& afterPass = {});

// Ticks until the context ends; the first pass runs one period after the
// start. A pass that overruns is followed by one more at once, then the
// schedule resumes.
void runNetworkPathLoop(const base::ContextPtr& ctx, Agent& agent, base::Duration interval,
                        const desiredSource& desired, const passListener& afterPass = {});

// Starts the loop on its own thread the first time only; later calls do
// nothing, whatever their arguments. Destroying it stops the loop and waits
// for its current command to be killed.
class pathLoopStarter {
 public:
  pathLoopStarter() = default;
  ~pathLoopStarter();
  pathLoopStarter(const pathLoopStarter&) = delete;
  pathLoopStarter& operator=(const pathLoopStarter&) = delete;

  // True when this call started the loop.
  bool start(const base::ContextPtr& ctx, std::shared_ptr<Agent> agent, base::Duration interval,
             desiredSource desired, passListener afterPass = {});

 private:
  std::once_flag once_;
  base::ContextPtr ctx_;
  std::thread thread_;
};

}  // namespace networkagent
