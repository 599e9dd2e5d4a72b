/*
 * Turns the arguments and environment into a config, or into an exit status with text to print.
 * registerFlags holds the one flag table, which start-up, parseAgentFlags and describeFlags share,
 * so a flag added there reaches all three. After parsing, resolveStartup adds what the table
 * leaves out: secrets from the environment, the key file, trimming and the checks on required
 * settings. Variables are read through startupEnvironment, so a caller can supply its own in place
 * of the process's.
 */
#include "agent/cli.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/flags.h"
#include "base/fsx.h"
#include "base/strings.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProgram = "ondrel-server-agent";
constexpr const char* kGatewayKeyVariable = "ONDREL_CLUSTER_STORAGE_GATEWAY_KEY";

// Unset and empty variables both come back as "", and spaces are kept; envOr is the variant that
// trims.
std::string envRaw(const startupEnvironment& env, const char* name) { return env.getenv(name).value_or(""); }

// The flag set is given the addresses of cfg's members, so cfg has to stay in place until parsing
// is done. A variable used as a default here can appear in usage text and in describeFlags, which
// is why secrets are read later, in resolveStartup.
void registerFlags(base::flags::FlagSet& flags, config& cfg, const startupEnvironment& env) {
  flags.addString(&cfg.Manager, "manager", "https://127.0.0.1:18443", "Ondrel Cluster infrastructure endpoint");
  flags.addString(&cfg.PoolID, "pool", "", "server pool ID");
  flags.addString(&cfg.Token, "token", "", "one-time server enrollment token");
  flags.addString(&cfg.StatePath, "state", "/var/lib/ondrel-cluster/server-agent.json", "persistent server identity state");
  // An empty default, left by a failed lookup, makes --hostname mandatory through the check in
  // resolveStartup.
  flags.addString(&cfg.Hostname, "hostname", env.hostname, "server hostname");
  flags.addDuration(&cfg.Heartbeat, "heartbeat", 60s, "heartbeat interval");
  flags.addString(&cfg.TLSCA, "tls-ca", "", "CA bundle used to verify Manager");
  flags.addString(&cfg.TLSServerName, "tls-server-name", "", "optional Manager TLS server name");
  flags.addBool(&cfg.RequireMTLS, "require-mtls", false, "require an Enrollment-issued client certificate");
  flags.addBool(&cfg.AllowNonRoot, "allow-non-root", false, "allow local development without root");
  flags.addString(&cfg.DockerBinary, "docker-binary", "docker", "Docker CLI used for runtime discovery");
  flags.addString(&cfg.LabelsFile, "labels-file", "", "optional JSON file containing server labels");
  flags.addBool(&cfg.Executor, "executor", false, "allow fenced Ondrel Cluster allocations to run on this server");
  flags.addString(&cfg.AllocationStatePath, "allocation-state", "/var/lib/ondrel-cluster/allocations.json",
                  "persistent allocation execution ledger");
  flags.addBool(&cfg.NetworkAgent, "network-agent", false, "allow managed Ondrel Cluster WireGuard network domains");
  flags.addString(&cfg.NetworkStatePath, "network-state", "/var/lib/ondrel-cluster/networks.json",
                  "persistent NetworkDomain key and convergence ledger");
  flags.addDuration(&cfg.NetworkPathInterval, "network-path-interval", 4s,
                    "how often to hunt for direct peer paths; local only, independent of Manager sync");
  flags.addString(&cfg.StorageStatePath, "storage-state", "/var/lib/ondrel-cluster/storage-mounts.json",
                  "persistent managed storage projection ledger");
  // On by default, so a server opts out with --storage-node=false.
  flags.addBool(&cfg.StorageNode, "storage-node", true,
                "allow this Server Agent to host distributed StoragePool objects");
  flags.addString(&cfg.StorageNodeRoot, "storage-node-root", "/var/lib/ondrel-cluster/storage-pools",
                  "local root for distributed StoragePool objects");
  flags.addString(&cfg.StorageListen, "storage-listen", ":18480", "storage data-plane listen address");
  // Its default comes from kGatewayKeyVariable after parsing: a key must not show in the usage text.
  flags.addString(&cfg.StorageGatewayKey, "storage-gateway-key", "", "shared key for the storage data-plane gateway");
  flags.addString(&cfg.StorageGatewayKeyFile, "storage-gateway-key-file", "/etc/ondrel-cluster/storage-gateway.key",
                  "0600 file containing the storage data-plane gateway key");
  flags.addString(&cfg.ArtifactKey, "artifact-trust-key", envRaw(env, "ONDREL_CLUSTER_SERVER_ARTIFACT_TRUST_KEY"),
                  "trusted Ed25519 control-update key as key-id=base64-public-key");
  flags.addString(&cfg.WireGuardBinary, "wireguard-binary", "wg", "WireGuard userspace control binary (wg)");
  flags.addString(&cfg.WireGuardGoBinary, "wireguard-go-binary",
                  envOr(env, "ONDREL_CLUSTER_WIREGUARD_GO_BINARY", "wireguard-go"),
                  "userspace WireGuard TUN helper used on macOS");
  flags.addString(&cfg.IPBinary, "ip-binary", "ip", "iproute2 binary (Linux)");
  flags.addString(&cfg.IPTablesBinary, "iptables-binary", "iptables",
                  "iptables binary used for relay-interface forwarding (Linux)");
  flags.addString(&cfg.SysctlBinary, "sysctl-binary", "sysctl", "sysctl binary used to enable relay forwarding (Linux)");
  flags.addString(&cfg.IfconfigBinary, "ifconfig-binary", "ifconfig", "ifconfig binary (macOS)");
  flags.addString(&cfg.RouteBinary, "route-binary", "route", "route binary (macOS)");
  flags.addString(&cfg.WireGuardRuntimeDir, "wireguard-runtime-dir",
                  envOr(env, "ONDREL_CLUSTER_WIREGUARD_RUNTIME_DIR", "/var/run/wireguard"),
                  "wireguard-go UAPI socket directory (macOS)");
  flags.addString(&cfg.StatusPath, "status-file", "/run/ondrel-cluster/status.json",
                  "live status file read by ondrel-agentctl status");
  flags.addStringList(&cfg.Labels, "label", "server label as key=value; may be repeated");
}

startupDecision exitWith(int status, std::string standardError) {
  startupDecision decision;
  decision.exitStatus = status;
  decision.standardError = std::move(standardError);
  return decision;
}

}  // namespace

// A variable holding only spaces counts as empty: "   " gives the fallback, while " /run/wg "
// gives "/run/wg".
std::string envOr(const startupEnvironment& env, const char* name, const std::string& fallback) {
  std::string value(base::trimSpace(envRaw(env, name)));
  return value.empty() ? fallback : value;
}

// Nothing is parsed; cfg is only a scratch target for the registration. The defaults follow env,
// so a fixed env is needed for output that does not vary by machine.
std::vector<base::flags::FlagSet::Description> describeFlags(const startupEnvironment& env) {
  config cfg;
  base::flags::FlagSet flags(kProgram);
  registerFlags(flags, cfg, env);
  return flags.describe();
}

base::Result<config> parseAgentFlags(std::span<const std::string> args, const startupEnvironment& env) {
  config cfg;
  base::flags::FlagSet flags(kProgram);
  registerFlags(flags, cfg, env);
  auto parsed = flags.parse(args);
  // The usage text is passed as an argument and not as the format, so a brace in some default is
  // not read as a placeholder.
  if (parsed.status == base::flags::ParseStatus::HelpRequested) return base::failf("{}", flags.usage());
  if (parsed.status == base::flags::ParseStatus::Failed) return base::failf("{}\n{}", parsed.error, flags.usage());
  // The same trimming as in resolveStartup; the two have to change together, or the same arguments
  // would give different Manager and PoolID values.
  cfg.Manager = std::string(base::trimRightChars(base::trimSpace(cfg.Manager), "/"));
  cfg.PoolID = std::string(base::trimSpace(cfg.PoolID));
  return cfg;
}

startupEnvironment processEnvironment() {
  startupEnvironment env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied, because the buffer getenv points into can change when the environment is modified
    // later.
    return std::string(value);
  };
  // One byte more than the longest name, for the terminator. If the call fails, hostname stays
  // empty.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) == 0) env.hostname = name;
  return env;
}

startupDecision resolveStartup(std::span<const std::string> args, const startupEnvironment& env) {
  // Recognised only as the sole argument. It is not a registered flag, so next to other arguments
  // it reaches the parser and is refused as undefined.
  if (args.size() == 1 && args[0] == "--version") {
    startupDecision decision;
    decision.standardOutput = std::string(kAgentVersion) + "\n";
    return decision;
  }

  config cfg;
  base::flags::FlagSet flags(kProgram);
  registerFlags(flags, cfg, env);
  auto parsed = flags.parse(args);
  // Help that was asked for exits 0 and malformed arguments exit 2, yet both print the usage to
  // standard error.
  if (parsed.status == base::flags::ParseStatus::HelpRequested) return exitWith(0, flags.usage());
  if (parsed.status == base::flags::ParseStatus::Failed) return exitWith(2, parsed.error + "\n" + flags.usage());
  // isSet, not emptiness, decides here: --storage-gateway-key= keeps the variable out, though the
  // key file below may still fill the blank. The token works differently, as an empty --token=
  // does fall back to its variable.
  if (!flags.isSet("storage-gateway-key")) cfg.StorageGatewayKey = envRaw(env, kGatewayKeyVariable);

  // Applied after parsing rather than as the flag's default, so that no usage
  // text ever prints the token.
  if (cfg.Token.empty()) cfg.Token = envRaw(env, kEnrollmentTokenVariable);

  // The last source for the key, after flag and variable. A blank --storage-gateway-key-file turns
  // the lookup off.
  if (base::isBlank(cfg.StorageGatewayKey) && !base::isBlank(cfg.StorageGatewayKeyFile)) {
    auto key = base::fsx::readFile(cfg.StorageGatewayKeyFile);
    if (key) {
      // Trimmed because a key file usually ends in a line break; a key from the flag or variable
      // is used as given.
      cfg.StorageGatewayKey = std::string(base::trimSpace(*key));
    } else if (!base::isNotFound(key.error())) {
      return exitWith(2, "read storage gateway key: " + key.error().message() + "\n");
    }
  }

  cfg.Manager = std::string(base::trimRightChars(base::trimSpace(cfg.Manager), "/"));
  cfg.PoolID = std::string(base::trimSpace(cfg.PoolID));
  // Checked after trimming, so a Manager of "/" counts as missing. Hostname is only tested for
  // blankness and keeps any surrounding spaces.
  if (cfg.Manager.empty() || cfg.PoolID.empty() || base::isBlank(cfg.Hostname)) {
    return exitWith(2, "--manager, --pool, and --hostname are required\n");
  }
  // "0s" parses as a valid duration, so the parser alone would let it through.
  if (cfg.Heartbeat <= base::Duration::zero()) {
    return exitWith(2, "--heartbeat must be a positive duration\n");
  }

  startupDecision decision;
  decision.cfg = std::move(cfg);
  return decision;
}

}  // namespace agent
