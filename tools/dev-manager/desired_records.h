// The parts of the desired allocations and networks (the JSON lists of
// desired_state.h) that the console shows beside what the agent observed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace devmanager {

struct desiredAllocation {
  std::string id;
  std::string kind;
  std::string desiredState;
  int64_t placementEpoch = 0;
  std::string image;
  std::string runtimeName;
};

struct desiredPeer {
  std::string attachmentId;
  std::string publicKey;
  std::string path;  // "direct", "relay" or empty
  std::string endpoint;
};

struct desiredNetwork {
  std::string domainId;
  int64_t generation = 0;
  std::string interfaceName;
  std::string role;
  std::string desiredState;
  std::vector<std::string> addresses;  // "addresses", or the single "address"
  std::vector<std::string> relayOrder;
  std::vector<desiredPeer> peers;
};

base::Result<std::vector<desiredAllocation>> decodeDesiredAllocations(std::string_view listJson);
base::Result<std::vector<desiredNetwork>> decodeDesiredNetworks(std::string_view listJson);

}  // namespace devmanager
