// The host programs the agent drives: Docker for the executor, the
// WireGuard and routing tools for the network agent.
#include <sys/stat.h>

#include <fmt/format.h>

#include "agentctl/doctor_checks.h"
#include "base/fsx.h"
#include "base/proc.h"
#include "base/strings.h"
#include "domain/docker_cli.h"

namespace agentctl {
namespace {

std::string firstLine(std::string_view text) {
  auto lines = base::splitLines(base::trimSpace(text));
  return lines.empty() ? std::string() : std::string(lines.front());
}

checkResult checkDocker(const agent::config& cfg, const doctorHost& host) {
  const std::string name = "docker";
  auto program = base::proc::lookPath(cfg.DockerBinary);
  if (!program) {
    return failCheck(name, program.error().message(),
                     "install Docker, or give --docker-binary the path of its CLI");
  }
  base::proc::Options options;
  options.argv = {*program};
  for (auto arg : domain::docker::kVersionArgs) options.argv.emplace_back(arg);
  options.timeLimit = host.timeLimit;
  options.outputCap = 64 * 1024;
  auto outcome = base::proc::run(options);
  const std::string version = firstLine(outcome.output);
  if (!outcome.status || version.empty()) {
    std::string why = outcome.status ? "no server version" : outcome.status.error().message();
    if (!outcome.status && base::isDeadlineExceeded(outcome.status.error())) {
      why = "no answer within " + base::formatDuration(host.timeLimit);
    }
    if (auto said = firstLine(outcome.errorOutput); !said.empty()) why += ": " + said;
    return failCheck(name, *program + " version: " + why,
                     "start the Docker engine (systemctl start docker) and check that root can reach its socket");
  }
  return okCheck(name, "engine " + version + " through " + *program);
}

struct hostProgram {
  std::string tool;
  std::string flag;
  std::string path;
  std::string package;
};

checkResult checkProgram(const hostProgram& program) {
  const std::string& name = program.tool;
  auto found = base::proc::lookPath(program.path);
  if (!found) {
    return failCheck(name, found.error().message(),
                     "install " + program.package + ", or give --" + program.flag + " its path");
  }
  return okCheck(name, *found);
}

// A loaded module shows under /sys/module; wireguard-go stands in for it
// in user space. A module that is merely installed loads on the first
// `ip link add ... type wireguard`, which this check does not try.
checkResult checkWireGuard(const agent::config& cfg, const doctorHost& host) {
  const std::string name = "wireguard";
  const std::string modulePath = base::fsx::joinPath({host.sysRoot, "module/wireguard"});
  struct stat info {};
  if (::stat(modulePath.c_str(), &info) == 0) return okCheck(name, "kernel module loaded (" + modulePath + ")");
  if (auto userspace = base::proc::lookPath(cfg.WireGuardGoBinary)) {
    return okCheck(name, "userspace: " + *userspace + " (no kernel module loaded)");
  }
  return warnCheck(name, "no kernel module loaded (" + modulePath + ") and no " + cfg.WireGuardGoBinary,
                   "modprobe wireguard, or install wireguard-go");
}

// Only relays need forwarding, and the agent turns it on itself when it
// relays; the doctor cannot tell the role, so off is a warning.
checkResult checkForwarding(const doctorHost& host) {
  const std::string name = "ipv4 forwarding";
  const std::string path = base::fsx::joinPath({host.procRoot, "sys/net/ipv4/ip_forward"});
  auto value = base::fsx::readFileLimited(path, 16);
  if (!value) return warnCheck(name, "read " + path + ": " + value.error().message());
  if (base::trimSpace(value->content) == "1") return okCheck(name, "on");
  return warnCheck(name, "off; a relay needs it, and the agent turns it on when this host relays",
                   "if the sysctl is locked down, allow net.ipv4.ip_forward=1");
}

}  // namespace

std::vector<checkResult> checkHostPrograms(const agent::config& cfg, const doctorHost& host) {
  std::vector<checkResult> checks;
  if (cfg.Executor) checks.push_back(checkDocker(cfg, host));
  if (!cfg.NetworkAgent) return checks;
  const hostProgram programs[] = {
      {"wg", "wireguard-binary", cfg.WireGuardBinary, "wireguard-tools"},
      {"ip", "ip-binary", cfg.IPBinary, "iproute2"},
      {"iptables", "iptables-binary", cfg.IPTablesBinary, "iptables"},
      {"sysctl", "sysctl-binary", cfg.SysctlBinary, "procps"},
  };
  for (const auto& program : programs) checks.push_back(checkProgram(program));
  checks.push_back(checkWireGuard(cfg, host));
  checks.push_back(checkForwarding(host));
  return checks;
}

}  // namespace agentctl
