// The long-lived duties the run loop starts beside its cycles, configured
// from the agent's settings.
#pragma once

#include <memory>

#include "agent/config.h"
#include "agent/live_status.h"
#include "agent/state.h"
#include "agent/task_group.h"

namespace agent {

// The control supervisor: keeps the control websocket up for the life of the
// agent, reading the latest credentials from the state source. Connects,
// drops and upgrade outcomes go to the status board.
void startControlSupervisor(taskGroup& tasks, const config& cfg, std::shared_ptr<serverAgentStateSource> source,
                            std::shared_ptr<liveStatusBoard> status);

// The storage gateway, when storage hosting is on and a listen address and a
// key are set; otherwise nothing and no log line.
void startStorageGateway(taskGroup& tasks, const config& cfg, std::shared_ptr<liveStatusBoard> status);

}  // namespace agent
