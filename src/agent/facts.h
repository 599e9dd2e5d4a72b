// What the Manager needs to know about the host for placement: runtime,
// labels, capabilities, addresses and capacity.
#pragma once

#include <cstdint>
#include <map>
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

// The Docker version query has no time limit but ends with ctx.
base::Result<serverFacts> collectFacts(const base::ContextPtr& ctx, const config& cfg, const hoststats::Host& host);
base::Result<stringMap> loadLabels(const std::string& path, const std::vector<std::string>& flagArgs);
base::Result<stringMap> parseLabels(const std::vector<std::string>& flagArgs);
// Usable addresses interface by interface, in the order the host lists them;
// none when the interfaces cannot be listed.
std::vector<std::string> hostAddresses(const hoststats::Host& host);

}  // namespace agent
