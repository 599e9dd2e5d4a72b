// The command line of "ondrel-dev-manager serve".
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "dev-manager/http_server.h"

namespace devmanager {

struct serveSettings {
  std::string listen;
  std::string dataDir;
  bool requireMtls = false;
  base::Duration certificateLifetime{};
  std::string adminListen;
  std::string token;               // empty: enrollment needs no token
  std::vector<std::string> pools;  // empty: any pool
  std::vector<std::string> gatewayEndpoints;
  std::string gatewayKey;  // resolved: the flag, else the key file's trimmed content
  // A control connection silent this long (pongs count) is dropped.
  base::Duration controlIdleLimit = kDefaultWebsocketIdleLimit;
};

struct serveCommandLine {
  bool ok = false;
  int exitStatus = 0;  // when not ok: 0 after help, 2 after a usage error
  std::string message;  // usage text or error, for standard error
  serveSettings settings;
};

// args: everything after "serve".
serveCommandLine parseServeCommandLine(std::span<const std::string> args);

}  // namespace devmanager
