/*
 * Gathers what the agent reports about its host: labels from file and flags, capabilities derived
 * from config and installed programs, the container runtime, addresses and capacity. collectFacts
 * drives the rest and gives up at the first error in labels, memory or disk, while a missing
 * Docker or an unreadable interface list only makes the report poorer. The Docker version comes
 * from a process-wide cache that compares file identities and age before spawning the program
 * again. That cache is the state shared between calls, and a mutex guards its single entry.
 */
#include "agent/facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/fsx.h"
#include "base/json.h"
#include "base/netip.h"
#include "base/proc.h"
#include "base/strings.h"
#include "domain/docker_cli.h"
#include "hoststats/hoststats.h"
#include <sched.h>

namespace agent {
namespace {

constexpr size_t kLabelsFileLimit = 1 << 20;
constexpr size_t kMaxLabelEntries = 128;
constexpr size_t kMaxLabelKeyBytes = 128;
constexpr size_t kMaxLabelValueBytes = 1024;
constexpr const char* kCapabilityVersion = "v1";

// The size comparison detects surrounding whitespace: if trimming shortened the key, it is
// refused. Flag keys are trimmed instead. Lengths count bytes, so a key of 128 bytes passes and
// one of 129 does not.
bool validFileLabel(const std::string& key, const std::string& value) {
  std::string_view trimmed = base::trimSpace(key);
  return !trimmed.empty() && trimmed.size() == key.size() && key.size() <= kMaxLabelKeyBytes &&
         value.size() <= kMaxLabelValueBytes;
}

base::Result<stringMap> readLabelsFile(const std::string& path) {
  auto content = base::fsx::readFile(path);
  if (!content) return base::fail(base::Error::wrap("read labels file", content.error()));
  // Checked after the whole file has been read, so this bounds what is parsed. A file of exactly
  // 1048576 bytes still passes.
  if (content->size() > kLabelsFileLimit) return base::failf("labels file exceeds 1 MiB");
  auto parsed = base::json::parse(*content);
  if (!parsed) return base::fail(base::Error::wrap("parse labels file", parsed.error()));
  stringMap labels;
  // A file containing just null counts as having no labels, not as an error.
  if (parsed->is_null()) return labels;
  if (!parsed->is_object()) {
    return base::fail(base::Error::wrap("parse labels file", base::Error("labels file is not a JSON object of strings")));
  }
  for (const auto& member : parsed->as_object()) {
    if (!member.value().is_string()) {
      return base::fail(base::Error::wrap(
          "parse labels file",
          base::errorf("value of {} is not a string", base::quote(std::string_view(member.key())))));
    }
    labels[std::string(member.key())] = std::string(member.value().as_string());
  }
  if (labels.size() > kMaxLabelEntries) return base::failf("labels file contains too many entries");
  for (const auto& [key, value] : labels) {
    if (!validFileLabel(key, value)) return base::failf("labels file contains an invalid entry");
  }
  return labels;
}

bool hasFlag(const hoststats::Interface& iface, std::string_view flag) {
  return std::find(iface.flags.begin(), iface.flags.end(), flag) != iface.flags.end();
}

// The address of a prefix form ("10.0.0.5/24"); the invalid address when it does not parse.
base::netip::Addr addressOfPrefix(std::string_view prefix) {
  auto parsed = base::netip::Addr::parse(prefix.substr(0, prefix.find('/')));
  return parsed ? *parsed : base::netip::Addr();
}

bool isExecutableFound(const std::string& name) { return base::proc::found(name); }

// Stdout trimmed, or none when the query fails.
std::optional<std::string> queryDockerVersion(const base::ContextPtr& ctx, const std::string& dockerBinary) {
  base::proc::Options options;
  options.ctx = ctx;
  options.argv = {dockerBinary};
  for (auto arg : domain::docker::kVersionArgs) options.argv.emplace_back(arg);
  auto outcome = base::proc::run(options);
  if (!outcome.status) return std::nullopt;
  return std::string(base::trimSpace(outcome.output));
}

int64_t nanoseconds(const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; }

dockerRuntimeCache& sharedDockerRuntimes() {
  // A function-local static is initialised once even when threads race to the first call, and it
  // keeps the remembered version across calls to collectFacts.
  static dockerRuntimeCache cache;
  return cache;
}

// Processors this process may run on, which can be fewer than the host has.
int64_t availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's CPU mask is larger than the fixed-size cpu_set_t. The count
  // of online processors is used then, and 1 if that is unavailable too.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

// A plain cast of a value above the int64 maximum would turn negative; such values are held at the
// maximum instead.
int64_t clampToInt64(uint64_t value) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(value, kMax));
}

}  // namespace

dockerRuntimeCache::dockerRuntimeCache(clock now, std::optional<std::string> socketPath)
    : now_(now ? std::move(now) : clock([] { return std::chrono::steady_clock::now(); })),
      socketPath_(std::move(socketPath)) {}

std::string dockerRuntimeCache::socketPath() const {
  if (socketPath_) return *socketPath_;
  const char* host = std::getenv("DOCKER_HOST");
  std::string_view endpoint = host == nullptr ? std::string_view() : base::trimSpace(host);
  if (endpoint.empty()) return "/var/run/docker.sock";
  constexpr std::string_view kUnixScheme = "unix://";
  // Another kind of endpoint has no file to watch: only the age bounds it.
  if (!endpoint.starts_with(kUnixScheme)) return {};
  return std::string(endpoint.substr(kUnixScheme.size()));
}

dockerRuntimeCache::fileIdentity dockerRuntimeCache::identify(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so retargeting a link to another file shows as a change. An empty
  // path or a failed stat gives the default identity, and two of those compare equal: a socket
  // that stays absent does not force a new query.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return {};
  return {true, info.st_dev, info.st_ino, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim), info.st_size};
}

std::string dockerRuntimeCache::runtime(const base::ContextPtr& ctx, const std::string& dockerBinary) {
  auto program = base::proc::lookPath(dockerBinary);
  if (!program) return "none";
  // Both identities and the time are taken before the query. If Docker is replaced while the query
  // runs, the entry holds the old identity and the next call asks again; reading them afterwards
  // could pair an old version with the new file.
  fileIdentity programFile = identify(*program);
  fileIdentity socketFile = identify(socketPath());
  auto now = now_();
  // Held through the query as well, so callers arriving together wait for one answer and can reuse
  // it instead of each spawning Docker.
  std::lock_guard lock(guard_);
  if (remembered_ && remembered_->program == *program && remembered_->programFile == programFile &&
      remembered_->socketFile == socketFile && now - remembered_->readAt < kDockerVersionMaxAge) {
    return remembered_->runtime;
  }
  // Dropped before asking, so a failed query leaves no entry behind for a later call to match.
  remembered_.reset();
  auto version = queryDockerVersion(ctx, dockerBinary);
  if (!version) return "none";
  remembered_ = entry{*program, programFile, socketFile, now, "docker/" + *version};
  return remembered_->runtime;
}

base::Result<stringMap> parseLabels(const std::vector<std::string>& flagArgs) {
  stringMap labels;
  for (const auto& arg : flagArgs) {
    // Splits at the first equals sign, so "a=b=c" gives key "a" and value "b=c". An empty value,
    // as in "a=", is accepted; an empty key is not.
    size_t eq = arg.find('=');
    std::string_view key = eq == std::string::npos ? std::string_view() : base::trimSpace(std::string_view(arg).substr(0, eq));
    std::string_view value = eq == std::string::npos ? std::string_view() : base::trimSpace(std::string_view(arg).substr(eq + 1));
    if (eq == std::string::npos || key.empty() || key.size() > kMaxLabelKeyBytes || value.size() > kMaxLabelValueBytes) {
      return base::failf("invalid --label {}; expected key=value", base::quote(arg));
    }
    labels[std::string(key)] = std::string(value);
  }
  return labels;
}

base::Result<stringMap> loadLabels(const std::string& path, const std::vector<std::string>& flagArgs) {
  stringMap labels;
  if (!base::isBlank(path)) {
    auto fromFile = readLabelsFile(path);
    if (!fromFile) return fromFile;
    labels = std::move(*fromFile);
  }
  auto fromFlags = parseLabels(flagArgs);
  if (!fromFlags) return fromFlags;
  // Applied after the file's labels, so a flag replaces a file entry with the same key.
  for (auto& [key, value] : *fromFlags) labels[key] = std::move(value);
  return labels;
}

std::vector<std::string> hostAddresses(const hoststats::Host& host) {
  std::vector<std::string> addresses;
  auto interfaces = host.interfaces();
  if (!interfaces) return addresses;
  for (const hoststats::Interface& iface : *interfaces) {
    if (!hasFlag(iface, "up") || hasFlag(iface, "loopback")) continue;
    for (const std::string& prefix : iface.addresses) {
      auto addr = addressOfPrefix(prefix);
      if (!addr.isValid() || addr.isLoopback() || addr.isLinkLocalUnicast()) continue;
      std::string text = addr.toString();
      // Compares the canonical text, so an address written in two ways or present on two
      // interfaces is kept once, at its first place.
      if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(std::move(text));
    }
  }
  return addresses;
}

base::Result<serverFacts> collectFacts(const base::ContextPtr& ctx, const config& cfg, const hoststats::Host& host) {
  serverFacts facts;
  auto labels = loadLabels(cfg.LabelsFile, cfg.Labels);
  if (!labels) return base::fail(labels.error());
  facts.labels = std::move(*labels);
  // Written after the configured labels, so neither the file nor a flag can override the hostname
  // used here.
  facts.labels[kFailureDomainHostnameLabel] = cfg.Hostname;

  facts.capabilities = {
      {"ondrel.cluster/capability.infrastructure-report", kCapabilityVersion},
      {"ondrel.cluster/capability.root-shell", kCapabilityVersion},
      {"ondrel.cluster/capability.server-operations", kCapabilityVersion},
  };
  facts.runtime = sharedDockerRuntimes().runtime(ctx, cfg.DockerBinary);
  // The executor capability depends on a working Docker as well as on the config: when the version
  // query fails, both Docker entries are left out of this report.
  if (facts.runtime != "none") {
    facts.capabilities["ondrel.cluster/runtime.docker"] = kCapabilityVersion;
    if (cfg.Executor) facts.capabilities["ondrel.cluster/capability.allocation-executor"] = kCapabilityVersion;
  }
  // Both programs must be found; with either one missing, neither network capability is reported.
  if (cfg.NetworkAgent && isExecutableFound(cfg.WireGuardBinary) && isExecutableFound(cfg.IPBinary)) {
    facts.capabilities["ondrel.cluster/capability.network-agent"] = kCapabilityVersion;
    facts.capabilities["ondrel.cluster/network.wireguard"] = kCapabilityVersion;
  }
  if (cfg.StorageNode) facts.capabilities["ondrel.cluster/capability.storage-node"] = kCapabilityVersion;

  auto memory = host.memory();
  if (!memory) return base::fail(memory.error());
  facts.memoryBytes = clampToInt64(memory->total);
  auto disk = host.filesystemUsage("/");
  if (!disk) return base::fail(disk.error());
  facts.diskBytes = clampToInt64(disk->total);

  facts.addresses = hostAddresses(host);
  facts.cpuCores = availableProcessors();
  return facts;
}

}  // namespace agent
