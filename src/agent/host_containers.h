// The heartbeat cycle's one `docker ps`: the heartbeat's container counts
// come from it, and the allocation sync right after reads its managed
// containers instead of listing again.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "executor/container_listing.h"

namespace agent {

struct hostContainers {
  executor::containerListing listing;
  base::Context::Clock::time_point listedAt;
};

// None when the program name is blank or not found, the program fails, its
// output is cut, or it takes longer than 3 seconds: the counts are then zero
// and the sync lists on its own, under its own time limit.
std::optional<hostContainers> listHostContainers(std::string_view dockerBinary, const base::ContextPtr& ctx);

// A listing older than this no longer stands for the host: the heartbeat
// and the sync's request took longer than a steady cycle ever does.
inline constexpr auto kSharedListingLifetime = std::chrono::seconds(10);

// The listing for the sync, when it is recent enough at `now`.
std::optional<executor::containerListing> listingForSync(std::optional<hostContainers> listed,
                                                         base::Context::Clock::time_point now);

}  // namespace agent
