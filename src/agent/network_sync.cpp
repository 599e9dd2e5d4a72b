/*
 * Exchanges network state with the Manager and feeds the result to the local network agent. A sync
 * sends keys and observations, publishes the decoded list in a process-wide atomic pointer and
 * then converges to it. The path loop reads that same pointer between syncs and reports the peers
 * it sees to the status board.
 */
#include "agent/network_sync.h"

#include <atomic>

#include "agent/manager_client.h"
#include "domain/endpoints.h"
#include "networkagent/path_loop.h"

namespace agent {
namespace {

// Holds a shared pointer that is swapped whole, so a load during a store gets either the old list
// or the new one. A reader's own reference keeps the old list alive after the swap.
std::atomic<desiredNetworkList> latestNetworks;

// The process's one path loop, made by the first start; an exit that runs
// destructors stops it first.
networkagent::pathLoopStarter& networkPathLoopOnce() {
  // Constructed on first use, after latestNetworks, and therefore destroyed before it: the loop is
  // stopped while the list it reads still exists.
  static networkagent::pathLoopStarter starter;
  return starter;
}

}  // namespace

desiredNetworkList latestDesiredNetworks() { return latestNetworks.load(); }

base::Result<std::shared_ptr<networkagent::Agent>> newNetworkAgent(const config& cfg) {
  networkagent::Config settings;
  settings.StatePath = cfg.NetworkStatePath;
  settings.WireGuardBinary = cfg.WireGuardBinary;
  settings.WireGuardGoBinary = cfg.WireGuardGoBinary;
  settings.IPBinary = cfg.IPBinary;
  settings.IPTablesBinary = cfg.IPTablesBinary;
  settings.SysctlBinary = cfg.SysctlBinary;
  settings.IfconfigBinary = cfg.IfconfigBinary;
  settings.RouteBinary = cfg.RouteBinary;
  settings.RuntimeDir = cfg.WireGuardRuntimeDir;
  auto created = networkagent::New(std::move(settings));
  if (!created) return base::fail(created.error());
  return std::shared_ptr<networkagent::Agent>(std::move(*created));
}

base::Status synchronizeNetworks(const base::ContextPtr& ctx, networkagent::Agent& network, const config& cfg,
                                 const agentState& state) {
  auto headers = managerHeaders(state);
  if (!headers) return base::fail(headers.error());
  auto client = httpClient(cfg.RequireMTLS, cfg, state);
  if (!client) return base::fail(client.error());
  networkagent::ServerNetworkSyncRequest request;
  request.server_id = state.server_id;
  request.public_keys = network.PublicKeys();
  // Taken before this sync's Reconcile, so a network applied for the first time below is reported
  // by the next sync.
  request.observations = network.ObservationsWithContext(ctx);
  auto posted = postJSON(ctx, *client, cfg.Manager + std::string(domain::kNetworkSyncPath),
                         networkagent::encodeSyncRequest(request), *headers);
  if (!posted) return base::fail(posted.error());
  // Exactly one status counts as success; 201 and 204 are refused like 500. A refused or
  // undecodable answer returns before the store, so the last published list stays in force.
  if (posted->status != domain::kSyncSuccessStatus) return base::fail(managerStatusError(posted->status, posted->body));
  auto networks = networkagent::decodeSyncResponse(posted->body);
  if (!networks) return base::fail(networks.error());
  // Published before converging, so the path loop has it even when Reconcile fails.
  desiredNetworkList published = std::make_shared<const std::vector<networkagent::NetworkDesired>>(std::move(*networks));
  latestNetworks.store(published);
  return network.Reconcile(ctx, *published);
}

std::vector<liveStatus::networkPart> networkStatusOf(const networkagent::Agent& network) {
  std::vector<liveStatus::networkPart> networks;
  for (auto& view : network.PathViews()) {
    liveStatus::networkPart part{std::move(view.domain), std::move(view.interfaceName), {}};
    for (auto& peer : view.peers) {
      part.peers.push_back(
          {std::move(peer.public_key), std::move(peer.path), std::move(peer.endpoint), peer.latestHandshake});
    }
    networks.push_back(std::move(part));
  }
  return networks;
}

void startNetworkPathLoop(const base::ContextPtr& ctx, std::shared_ptr<networkagent::Agent> network,
                          base::Duration interval, std::shared_ptr<liveStatusBoard> status) {
  auto publish = [status = std::move(status)](const networkagent::Agent& adapted) {
    if (status) status->setNetworks(networkStatusOf(adapted));
  };
  // Passes the function latestDesiredNetworks and not its result, so the loop can fetch the newest
  // list after later syncs. The publish callback holds its own share of the board.
  networkPathLoopOnce().start(ctx, std::move(network), interval, latestDesiredNetworks, publish);
}

}  // namespace agent
