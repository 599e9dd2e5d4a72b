/*
 * Turns the agent's config into settings for two background tasks, the control connection and the
 * storage gateway, and starts them on the caller's task group. The tasks capture copies of their
 * settings and shared pointers, not the references passed in. The status board is what they share:
 * connection changes, upgrade outcomes and the gateway's listen address are written to it as they
 * happen.
 */
#include "agent/duties.h"

#include "agent/storage_operations.h"
#include "base/logger.h"
#include "base/strings.h"
#include "control/session.h"
#include "selfupdate/restart.h"
#include "selfupdate/upgrade.h"
#include "storage/gateway.h"

namespace agent {
namespace {

operations::operationSettings operationSettingsFor(const config& cfg, std::shared_ptr<liveStatusBoard> status) {
  operations::operationSettings settings;
  settings.dockerBinary = cfg.DockerBinary;
  settings.wireGuardBinary = cfg.WireGuardBinary;
  selfupdate::UpgradeSettings upgrade;
  upgrade.StatePath = cfg.StatePath;
  upgrade.ArtifactKey = cfg.ArtifactKey;
  upgrade.TLSCA = cfg.TLSCA;
  upgrade.TLSServerName = cfg.TLSServerName;
  // Captures by value because the hook runs after this function has returned. Both outcomes go to
  // the board, the installed value on success or the error message on failure, before the result
  // is passed back unchanged.
  settings.upgradeAgent = [upgrade, status](const base::ContextPtr& ctx,
                                            const operations::ServerOperationRequest& request) {
    auto installed = selfupdate::upgradeServerAgent(ctx, upgrade, request.payload);
    status->upgradeEnded(base::Time::nowUTC(), installed.has_value(),
                         installed ? *installed : installed.error().message());
    return installed;
  };
  settings.restartAgent = selfupdate::restartServerAgentProcess;
  return settings;
}

control::controlCredentials credentialsOf(const agentState& state) {
  return {state.server_id, state.connection_token, state.device_certificate, state.device_private_key};
}

}  // namespace

void startControlSupervisor(taskGroup& tasks, const config& cfg, std::shared_ptr<serverAgentStateSource> source,
                            std::shared_ptr<liveStatusBoard> status) {
  control::controlSettings settings;
  settings.managerURL = cfg.Manager;
  settings.tlsCA = cfg.TLSCA;
  settings.tlsServerName = cfg.TLSServerName;
  settings.requireMTLS = cfg.RequireMTLS;
  settings.operations = operationSettingsFor(cfg, status);
  settings.storageOperation = storageOperationHook(cfg);
  settings.onConnected = [status] { status->controlConnected(base::Time::nowUTC()); };
  settings.onDisconnected = [status](const base::Error& why) {
    status->controlDropped(base::Time::nowUTC(), why.message());
  };
  tasks.start([settings, source](const base::ContextPtr& ctx) {
    control::superviseServerControl(ctx, settings, [source] { return credentialsOf(source->Load()); });
  });
}

void startStorageGateway(taskGroup& tasks, const config& cfg, std::shared_ptr<liveStatusBoard> status) {
  if (!cfg.StorageNode || base::isBlank(cfg.StorageListen) || base::isBlank(cfg.StorageGatewayKey)) return;
  storage::gatewaySettings settings;
  settings.listen = cfg.StorageListen;
  settings.key = cfg.StorageGatewayKey;
  settings.nodeRoot = cfg.StorageNodeRoot;
  // Set before the task starts, so that a gateway failing at once clears the address after this
  // line. In the other order this line could put back the address of a gateway that has already
  // stopped.
  status->setGatewayListen(cfg.StorageListen);
  tasks.start([settings, status](const base::ContextPtr& ctx) {
    auto served = storage::runStorageGateway(ctx, settings);
    // A context error means the agent is stopping, so it is not logged and the address stays on
    // the board.
    if (!served && !base::isContextError(served.error())) {
      base::log::error("storage gateway stopped", {{"err", served.error()}});
      status->setGatewayListen("");
    }
  });
  base::log::info("storage data-plane gateway enabled", {{"listen", cfg.StorageListen}});
}

}  // namespace agent
