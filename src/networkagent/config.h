// The network agent's settings: the ledger path and the host programs it
// drives, by path or by name on $PATH.
#pragma once

#include <string>

#include "base/error.h"

namespace networkagent {

struct Config {
  std::string StatePath;
  std::string WireGuardBinary;
  std::string WireGuardGoBinary;  // carried, not used on Linux
  std::string IPBinary;
  std::string IPTablesBinary;
  std::string SysctlBinary;
  std::string IfconfigBinary;  // carried, not used on Linux
  std::string RouteBinary;     // carried, not used on Linux
  std::string RuntimeDir;      // userspace WireGuard control sockets, IF.sock
};

// Blank tool fields and RuntimeDir take their defaults; anything else is
// kept as written. StatePath has no default here.
Config normalizeConfig(Config cfg);
// The four programs Linux needs, looked up in order; the first missing one
// is the error.
base::Status requireTools(const Config& cfg);

}  // namespace networkagent
