#include "operations/dispatcher.h"

#include <string>

#include "base/json_writer.h"
#include "base/logger.h"
#include "base/strings.h"
#include "operations/docker_actions.h"
#include "operations/host_actions.h"

namespace operations {
namespace {

constexpr std::string_view kEmptyResult = "{}";

base::Status requireConfirmation(const ServerOperationRequest& request) {
  if (request.confirmed) return {};
  return base::fail(base::Error("destructive operation was not confirmed", base::ErrorKind::PermissionDenied));
}

base::Result<ResultValue> runStorageOperation(const base::ContextPtr& ctx, const operationSettings& settings,
                                              const ServerOperationRequest& request) {
  if (!settings.storageOperation) return base::failf("storage operations are not available on this server");
  return settings.storageOperation(ctx, request);
}

base::Result<ResultValue> upgradeAgent(const base::ContextPtr& ctx, const operationSettings& settings,
                                       const ServerOperationRequest& request) {
  if (!settings.upgradeAgent) return base::failf("agent upgrade is not available on this server");
  auto text = settings.upgradeAgent(ctx, request);
  if (!text) return base::fail(text.error());
  return ResultValue(base::json::quoteString(*text));
}

}  // namespace

base::Result<ResultValue> runServerOperationWithState(const base::ContextPtr& ctx, const operationSettings& settings,
                                                      const ServerOperationRequest& request) {
  const std::string& action = request.action;
  if (action == "docker.ps") return ResultValue(listDockerContainers(ctx, settings));
  if (action == "docker.logs" || action == "docker.stop" || action == "docker.restart") {
    return runDockerContainerAction(ctx, settings, request);
  }
  if (action == "disk.inspect") return ResultValue(inspectHost(ctx, settings, inspection::Disk));
  if (action == "system.inspect") return ResultValue(inspectHost(ctx, settings, inspection::System));
  if (action == "network.inspect") return ResultValue(inspectHost(ctx, settings, inspection::Network));
  if (action == "server.reboot" || action == "server.shutdown") {
    if (auto confirmed = requireConfirmation(request); !confirmed) return base::fail(confirmed.error());
    return changePowerState(ctx, settings, action == "server.reboot" ? powerAction::Reboot : powerAction::Shutdown);
  }
  if (action == "storage.mount" || action == "storage.unmount" || action == "storage.sync") {
    return runStorageOperation(ctx, settings, request);
  }
  if (action == "agent.upgrade") return upgradeAgent(ctx, settings, request);
  return base::failf("unsupported server operation {}", base::quote(action));
}

ServerOperationResult buildServerOperationResult(const base::ContextPtr& ctx, const operationSettings& settings,
                                                 const ServerOperationRequest& request) {
  ServerOperationResult result;
  result.operation_id = std::string(base::trimSpace(request.operation_id));
  result.status = kStatusSucceeded;
  result.result = kEmptyResult;
  auto value = runServerOperationWithState(ctx, settings, request);
  if (!value) {
    result.status = kStatusFailed;
    result.error = value.error().message();
  } else if (value->has_value() && !(*value)->empty()) {
    result.result = std::move(**value);
  }
  return result;
}

void executeServerOperation(const base::ContextPtr& ctx, const SendFunction& send, const operationSettings& settings,
                            const ServerOperationRequest& request) {
  if (base::isBlank(request.operation_id)) return;
  ServerOperationResult result = buildServerOperationResult(ctx, settings, request);
  (void)send(ctx, encodeOperationResultMessage(result));
  if (result.status != kStatusSucceeded || request.action != "agent.upgrade" || !settings.restartAgent) return;
  if (auto restarted = settings.restartAgent(); !restarted) {
    base::log::error("restart upgraded server Agent failed", {{"err", restarted.error()}});
  }
}

}  // namespace operations
