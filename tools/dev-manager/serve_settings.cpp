/*
 * Turns the arguments after "serve" into checked settings. Flags are parsed straight into the
 * settings, except pools and secret file paths, which land in a scratch struct first. A resolve
 * step then checks the durations, splits the pool lists and reads the secret files. The caller
 * gets one of three outcomes: ok with settings, help with status 0, or a message with status 2.
 */
#include "dev-manager/serve_settings.h"

#include <chrono>
#include <tuple>

#include "base/flags.h"
#include "base/fsx.h"
#include "base/strings.h"

namespace devmanager {
namespace {

using namespace std::chrono_literals;

// "--pool a --pool b,c" accepts a, b and c.
std::vector<std::string> splitPools(const std::vector<std::string>& flags) {
  std::vector<std::string> pools;
  for (const auto& flag : flags) {
    std::string_view rest = flag;
    // For "p2, p3" the first pass takes "p2" and leaves " p3"; the second finds no comma, takes
    // the rest trimmed and ends the loop. Empty pieces are dropped, so "a,,b" gives a and b, while
    // duplicates are kept.
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view pool = base::trimSpace(rest.substr(0, comma));
      if (!pool.empty()) pools.emplace_back(pool);
      // Without the check for npos, adding 1 would wrap to 0 and the last piece would be read
      // again forever.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return pools;
}

// The file's content trimmed, for secrets that should stay off the command line.
base::Result<std::string> readSecretFile(std::string_view path, std::string_view what) {
  auto content = base::fsx::readFile(std::string(base::trimSpace(path)));
  if (!content) return base::fail(base::Error::wrap("read " + std::string(what), content.error()));
  return std::string(base::trimSpace(*content));
}

// What the flags hold before the settings are resolved from them.
struct rawFlags {
  std::vector<std::string> pools;
  std::string tokenFile;
  std::string keyFile;
};

// The flag set writes through these pointers when it parses, so both structs must stay in place
// until then. The defaults given here are what a run without flags gets.
void defineFlags(base::flags::FlagSet& flags, serveSettings& s, rawFlags& raw) {
  flags.addString(&s.listen, "listen", "127.0.0.1:18443", "HTTPS listen address of the Manager API (port 0: any free port)");
  flags.addString(&s.dataDir, "data-dir", "./dev-manager-data", "directory for the CA, servers, desired state and storage pools");
  flags.addBool(&s.requireMtls, "require-mtls", false, "issue device certificates and require them on every endpoint but enrollment");
  flags.addDuration(&s.certificateLifetime, "certificate-lifetime", 24h, "lifetime of issued device certificates");
  flags.addString(&s.adminListen, "admin-listen", "127.0.0.1:18444", "loopback listen address of the admin API and the console (port 0: any free port)");
  flags.addString(&s.token, "token", "", "enrollment token that devices not yet known must present");
  flags.addString(&raw.tokenFile, "token-file", "", "file holding the enrollment token, to keep it off the command line");
  flags.addStringList(&raw.pools, "pool", "accepted pool id; may be repeated or comma-separated (default: any)");
  flags.addStringList(&s.gatewayEndpoints, "storage-gateway-endpoint", "storage node gateway base URL for object locations; may be repeated");
  flags.addString(&s.gatewayKey, "storage-gateway-key", "", "storage gateway key for capability tokens (prefer --storage-gateway-key-file)");
  flags.addString(&raw.keyFile, "storage-gateway-key-file", "", "file holding the storage gateway key");
  flags.addDuration(&s.controlIdleLimit, "control-idle-limit", kDefaultWebsocketIdleLimit,
                    "drop a control connection that answers nothing, not even pings, for this long");
}

// Fills what the raw flags stand for; a secret given directly wins over its file.
base::Status resolve(serveSettings& s, const rawFlags& raw) {
  // Zero and negative durations are both refused, before any secret file is read.
  if (s.certificateLifetime <= base::Duration::zero()) return base::failf("--certificate-lifetime must be positive");
  if (s.controlIdleLimit <= base::Duration::zero()) return base::failf("--control-idle-limit must be positive");
  s.pools = splitPools(raw.pools);
  // The tuples hold pointers, so assigning through target changes the settings although the tuple
  // itself is a copy.
  for (auto [target, path, what] : {std::tuple{&s.token, &raw.tokenFile, "enrollment token"},
                                    std::tuple{&s.gatewayKey, &raw.keyFile, "storage gateway key"}}) {
    // When the flag already gave a value its file is not opened, so a missing file is no error
    // then.
    if (!target->empty() || base::isBlank(*path)) continue;
    auto secret = readSecretFile(*path, what);
    if (!secret) return base::fail(secret.error());
    *target = std::move(*secret);
  }
  return {};
}

// Starts from a fresh result, so settings filled before the error are not handed out.
serveCommandLine usageError(std::string message) {
  serveCommandLine result;
  result.exitStatus = 2;
  result.message = std::move(message) + "\n";
  return result;
}

}  // namespace

serveCommandLine parseServeCommandLine(std::span<const std::string> args) {
  serveCommandLine result;
  rawFlags raw;
  base::flags::FlagSet flags("ondrel-dev-manager serve");
  defineFlags(flags, result.settings, raw);
  auto parsed = flags.parse(args);
  // ok stays false and the status stays 0: the caller prints the usage text and exits as a
  // success.
  if (parsed.status == base::flags::ParseStatus::HelpRequested) {
    result.message = flags.usage();
    return result;
  }
  if (parsed.status == base::flags::ParseStatus::Failed) return usageError(parsed.error + "\n" + flags.usage());
  if (!parsed.rest.empty()) return usageError("unexpected argument " + parsed.rest.front() + "\n" + flags.usage());
  // Errors from resolving name the flag or the secret concerned and come without the usage text.
  if (auto resolved = resolve(result.settings, raw); !resolved) return usageError(resolved.error().message());
  result.ok = true;
  return result;
}

}  // namespace devmanager
