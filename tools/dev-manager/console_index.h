// The console's front page: one row per enrolled server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/timeutil.h"

namespace devmanager {

struct serverRow {
  std::string id;
  std::string hostname;
  std::string poolId;
  bool connected = false;  // has a control connection
  bool revoked = false;
  base::Time lastHeartbeatAt;
  int64_t heartbeats = 0;
  std::string agentVersion;  // from the last heartbeat; empty before one
};

// The live part of the page.
std::string renderServerList(const std::vector<serverRow>& rows, const base::Time& now);

}  // namespace devmanager
