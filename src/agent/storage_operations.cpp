/*
 * Builds the hook that runs storage operations for the control channel. The settings are taken
 * from the configuration once, when the hook is made, while the Manager access is built anew for
 * each request from the credentials passed with it. A failure in either step goes back as the
 * error of the request.
 */
#include "agent/storage_operations.h"

#include "agent/manager_client.h"
#include "storage/operation.h"

namespace agent {
namespace {

base::Result<storage::managerAccess> managerAccessFor(const config& cfg, const control::controlCredentials& credentials) {
  // managerHeaders and httpClient take an agentState, so the credentials are copied into a
  // temporary one. The fields not set here, such as pool_id, stay empty.
  agentState state;
  state.server_id = credentials.server_id;
  state.connection_token = credentials.connection_token;
  state.device_certificate = credentials.device_certificate;
  state.device_private_key = credentials.device_private_key;
  auto headers = managerHeaders(state);
  if (!headers) return base::fail(headers.error());
  storage::managerAccess access;
  access.baseURL = cfg.Manager;
  for (auto& [name, value] : *headers) access.headers.push_back({name, value});
  // Captures by value, since both the local state and the cfg reference may be gone when the
  // client is asked for. Each call makes its client from these same copies.
  access.managerClient = [cfg, state] { return httpClient(cfg.RequireMTLS, cfg, state); };
  return access;
}

}  // namespace

control::storageOperationHook storageOperationHook(const config& cfg) {
  storage::storageSettings settings;
  settings.storageNode = cfg.StorageNode;
  settings.nodeRoot = cfg.StorageNodeRoot;
  settings.statePath = cfg.StorageStatePath;
  // The hook outlives this call, so it holds its own copies of cfg and settings; later changes to
  // the caller's configuration do not reach it.
  return [cfg, settings](const base::ContextPtr& ctx, const control::controlCredentials& credentials,
                         const operations::ServerOperationRequest& request) -> base::Result<operations::ResultValue> {
    auto access = managerAccessFor(cfg, credentials);
    if (!access) return base::fail(access.error());
    auto answer = storage::runStorageOperation(ctx, settings, *access, request);
    if (!answer) return base::fail(answer.error());
    return operations::ResultValue(std::move(*answer));
  };
}

}  // namespace agent
