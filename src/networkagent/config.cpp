/*
 * Fills blank settings with defaults and checks that the needed host programs can be found;
 * normalizeConfig comes first, since requireTools looks up each name as it stands.
 */
#include "networkagent/config.h"

#include "base/proc.h"
#include "base/strings.h"

namespace networkagent {
namespace {

void defaultWhenBlank(std::string& field, const char* fallback) {
  if (base::isBlank(field)) field = fallback;
}

}  // namespace

// Works on its own by-value copy, so the filled fields exist only in the returned Config.
Config normalizeConfig(Config cfg) {
  defaultWhenBlank(cfg.WireGuardBinary, "wg");
  defaultWhenBlank(cfg.WireGuardGoBinary, "wireguard-go");
  defaultWhenBlank(cfg.IPBinary, "ip");
  defaultWhenBlank(cfg.IPTablesBinary, "iptables");
  defaultWhenBlank(cfg.SysctlBinary, "sysctl");
  defaultWhenBlank(cfg.IfconfigBinary, "ifconfig");
  defaultWhenBlank(cfg.RouteBinary, "route");
  defaultWhenBlank(cfg.RuntimeDir, "/var/run/wireguard");
  return cfg;
}

// Stops at the first failure, so a host lacking both ip and iptables hears only of ip. The
// programs marked as unused on Linux are not looked up, and their absence passes.
base::Status requireTools(const Config& cfg) {
  if (auto found = base::proc::lookPath(cfg.WireGuardBinary); !found) {
    return base::fail(base::Error::withCause(
        "network agent requires WireGuard tools (" + cfg.WireGuardBinary + "): " + found.error().message(),
        found.error()));
  }
  if (auto found = base::proc::lookPath(cfg.IPBinary); !found) {
    return base::fail(base::Error::withCause(
        "network agent requires iproute2 (" + cfg.IPBinary + "): " + found.error().message(), found.error()));
  }
  if (auto found = base::proc::lookPath(cfg.IPTablesBinary); !found) {
    return base::fail(base::Error::wrap("network agent requires iptables", found.error()));
  }
  if (auto found = base::proc::lookPath(cfg.SysctlBinary); !found) {
    return base::fail(base::Error::wrap("network agent requires sysctl", found.error()));
  }
  return {};
}

}  // namespace networkagent
