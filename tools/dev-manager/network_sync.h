// The network sync as the dev Manager serves it: checks the report's shape,
// keeps it, and answers with the desired networks of the server (set with
// "admin set-desired <id> networks FILE"). The admin view shows the keys and
// observations the server reported last.
#pragma once

#include "dev-manager/desired_state.h"
#include "dev-manager/http_types.h"
#include "dev-manager/registry.h"

namespace devmanager {

httpReply answerNetworkSync(serverRegistry& registry, const desiredState& desired, const serverIdentity& server,
                            const httpRequest& request);

// GET /admin/servers/<id>/networks:
// {"server_id","network_syncs","public_keys":{},"observations":[],"desired":[],
//  "recent_requests":[]}
httpReply networkReport(const desiredState& desired, const serverView& server);

}  // namespace devmanager
