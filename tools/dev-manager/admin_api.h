// The admin API: plain HTTP with JSON bodies on loopback, for people and
// tests to look at servers, void their tokens, set what they should run and
// drive them over their control connections.
//
//   GET  /admin/servers
//   GET  /admin/servers/<id>/heartbeat              last heartbeat body
//   GET  /admin/servers/<id>/observations           last sync request bodies
//   GET  /admin/servers/<id>/networks               network syncs, keys and observations
//   POST /admin/servers/<id>/revoke                 void the connection token
//   POST /admin/servers/<id>/drop                   close the control connection
//   POST /admin/servers/<id>/operations             {"action","payload","confirmed","timeout"}
//   POST /admin/servers/<id>/shells                 {"command","rows","cols"}
//   POST /admin/servers/<id>/shells/<shell>/input   {"data"}
//   GET  /admin/servers/<id>/shells/<shell>/output?wait=5s
//   POST /admin/servers/<id>/shells/<shell>/close
//   GET|PUT /admin/servers/<id>/desired/<allocations|networks>
#pragma once

#include "dev-manager/control_hub.h"
#include "dev-manager/desired_state.h"
#include "dev-manager/http_types.h"
#include "dev-manager/registry.h"

namespace devmanager {

struct adminParts {
  serverRegistry& registry;
  controlHub& hub;
  desiredState& desired;
};

class adminApi {
 public:
  explicit adminApi(adminParts parts) : parts_(parts) {}

  httpReply handle(const httpRequest& request);

 private:
  httpReply servers();
  httpReply serverRoute(const httpRequest& request, const serverView& server);
  httpReply heartbeat(const serverView& server);
  httpReply observations(const serverView& server);
  httpReply revoke(const serverView& server);
  httpReply drop(const serverView& server);
  httpReply operation(const serverView& server, const httpRequest& request);
  httpReply openShell(const serverView& server, const httpRequest& request);
  httpReply shellRoute(const serverView& server, const httpRequest& request);
  httpReply desired(const serverView& server, const httpRequest& request);

  adminParts parts_;
};

}  // namespace devmanager
