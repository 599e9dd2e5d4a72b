// Runs the server operations the Manager requests over the control channel
// and answers each with one "server.operation_result" message.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "operations/records.h"
#include "operations/settings.h"

namespace operations {

// Dispatches on the exact action. A destructive action without the
// request's confirmation fails before anything runs.
base::Result<ResultValue> runServerOperationWithState(const base::ContextPtr& ctx, const operationSettings& settings,
                                                      const ServerOperationRequest& request);

// The whole result as it is sent: the trimmed id, "succeeded" with the
// action's value ({} when none) or "failed" with the error and {}.
ServerOperationResult buildServerOperationResult(const base::ContextPtr& ctx, const operationSettings& settings,
                                                 const ServerOperationRequest& request);

// Runs the request and sends its result through `send` (a send failure is
// ignored). A request with a blank id is dropped: nothing runs, nothing is
// sent. After a succeeded "agent.upgrade" the restart hook replaces the process.
void executeServerOperation(const base::ContextPtr& ctx, const SendFunction& send, const operationSettings& settings,
                            const ServerOperationRequest& request);

}  // namespace operations
