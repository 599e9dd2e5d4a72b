// The read-only console in the browser, beside the admin API on its
// listener:
//
//   GET /               the enrolled servers
//   GET /servers/<id>   one server: facts, telemetry, allocations, networks,
//                       relay failovers, storage, recent operations
//
// With ?fragment=1 a page answers with its live part alone, which the
// page's own script fetches to refresh itself.
#pragma once

#include <functional>

#include "base/timeutil.h"
#include "dev-manager/control_hub.h"
#include "dev-manager/desired_state.h"
#include "dev-manager/http_types.h"
#include "dev-manager/registry.h"
#include "dev-manager/server_history.h"

namespace devmanager {

struct consoleParts {
  serverRegistry& registry;
  controlHub& hub;
  desiredState& desired;
  serverHistory& history;
  std::function<base::Time()> clock;  // empty: the current time in UTC
};

class consoleApi {
 public:
  explicit consoleApi(consoleParts parts) : parts_(std::move(parts)) {}

  // True for the paths above, whatever the method.
  static bool serves(const httpRequest& request);
  httpReply handle(const httpRequest& request);

 private:
  httpReply serverList(bool fragment);
  httpReply serverDetail(const std::string& serverId, bool fragment);
  base::Time now() const;

  consoleParts parts_;
};

}  // namespace devmanager
