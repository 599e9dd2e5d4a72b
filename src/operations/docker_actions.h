// The Docker actions of the server operations: listing containers, and
// logs, stop and restart of one container named in the payload.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "operations/records.h"
#include "operations/settings.h"

namespace operations {

// "docker.ps": {"containers":{"error":...,"output":...}}
std::string listDockerContainers(const base::ContextPtr& ctx, const operationSettings& settings);

// "docker.logs", "docker.stop" and "docker.restart" (any other action is
// taken for a restart). The payload and the container name are checked
// before the confirmation of a stop.
base::Result<ResultValue> runDockerContainerAction(const base::ContextPtr& ctx, const operationSettings& settings,
                                                   const ServerOperationRequest& request);

}  // namespace operations
