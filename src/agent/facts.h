// What the Manager needs to know about the host for placement: runtime,
// labels, capabilities, addresses and capacity.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "base/context.h"
#include "base/error.h"

namespace hoststats {
class Host;
}

namespace agent {

using stringMap = std::map<std::string, std::string>;

struct serverFacts {
  std::string runtime;
  stringMap labels;
  stringMap capabilities;
  std::vector<std::string> addresses;
  int64_t cpuCores = 0;
  int64_t memoryBytes = 0;
  int64_t diskBytes = 0;
};

inline constexpr const char* kFailureDomainHostnameLabel = "ondrel.cluster/failure-domain.hostname";

// The runtime the facts report for a Docker program, remembered while the
// program file and the engine's socket stay the same and for at most
// kDockerVersionMaxAge: Docker's version changes with an upgrade or a
// restart, not from one heartbeat to the next. A failed query is never
// remembered, so a broken Docker is asked again every time, as before.
class dockerRuntimeCache {
 public:
  // Bounds what neither file shows (an engine that died leaving its socket,
  // a client configured for another endpoint) to five heartbeats, at 12
  // spawns an hour.
  static constexpr std::chrono::minutes kDockerVersionMaxAge{5};

  using clock = std::function<std::chrono::steady_clock::time_point()>;
  // The socket defaults to DOCKER_HOST's unix path, else /var/run/docker.sock.
  explicit dockerRuntimeCache(clock now = {}, std::optional<std::string> socketPath = std::nullopt);

  // "docker/<version>" when the program is found and its version query
  // succeeds, else "none". The query has no time limit but ends with ctx.
  std::string runtime(const base::ContextPtr& ctx, const std::string& dockerBinary);

 private:
  struct fileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    int64_t size = 0;
    bool operator==(const fileIdentity&) const = default;
  };
  struct entry {
    std::string program;
    fileIdentity programFile;
    fileIdentity socketFile;
    std::chrono::steady_clock::time_point readAt;
    std::string runtime;
  };
  static fileIdentity identify(const std::string& path);
  std::string socketPath() const;

  clock now_;
  std::optional<std::string> socketPath_;
  std::mutex guard_;  // over remembered_
  std::optional<entry> remembered_;
};

// The Docker version query has no time limit but ends with ctx; its answer
// comes from one process-wide dockerRuntimeCache.
base::Result<serverFacts> collectFacts(const base::ContextPtr& ctx, const config& cfg, const hoststats::Host& host);
base::Result<stringMap> loadLabels(const std::string& path, const std::vector<std::string>& flagArgs);
base::Result<stringMap> parseLabels(const std::vector<std::string>& flagArgs);
// Usable addresses interface by interface, in the order the host lists them;
// none when the interfaces cannot be listed.
std::vector<std::string> hostAddresses(const hoststats::Host& host);

}  // namespace agent
