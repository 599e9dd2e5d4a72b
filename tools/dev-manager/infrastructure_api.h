// The endpoints the agent talks to: enrollment, heartbeat, allocation and
// network sync, storage, and the check in front of the control websocket.
// Every endpoint but enrollment wants the bearer token and X-Server-ID of a
// known server and, under mutual TLS, that server's device certificate.
#pragma once

#include <string>
#include <variant>

#include "dev-manager/desired_state.h"
#include "dev-manager/enrollment.h"
#include "dev-manager/http_types.h"
#include "dev-manager/registry.h"
#include "dev-manager/server_history.h"
#include "dev-manager/storage_pools.h"

namespace devmanager {

struct infrastructureParts {
  bool requireMtls = false;
  serverRegistry& registry;
  enrollmentService& enrollment;
  desiredState& desired;
  storagePools& pools;
  serverHistory& history;
};

class infrastructureApi {
 public:
  explicit infrastructureApi(infrastructureParts parts) : parts_(parts) {}

  httpReply handle(const httpRequest& request);
  // Before the websocket upgrade: a refusal, or the server id the
  // connection belongs to.
  std::variant<httpReply, std::string> authorizeControl(const httpRequest& request);

 private:
  std::variant<httpReply, serverIdentity> authenticate(const httpRequest& request) const;
  httpReply heartbeat(const serverIdentity& server, const httpRequest& request);
  httpReply allocationSync(const serverIdentity& server, const httpRequest& request);
  httpReply networkSync(const serverIdentity& server, const httpRequest& request);
  httpReply storage(const httpRequest& request);

  infrastructureParts parts_;
};

}  // namespace devmanager
