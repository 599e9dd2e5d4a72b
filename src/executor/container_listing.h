// One `docker ps` of the managed containers, read once per sync: what the
// steady allocations and the orphan sweep need, each field printed as JSON
// so no label value can pass for another field or another line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace executor {

// Full ids (--no-trunc) and only the fields read: the listing stays far
// below Docker's output cap.
inline constexpr std::string_view kManagedListingArgs[] = {
    "ps", "--all", "--no-trunc", "--filter", "label=ondrel-cluster.managed=true", "--format",
    R"([{{json .Names}},{{json .ID}},{{json .State}},)"
    R"({{json (.Label "ondrel-cluster.allocation-id")}},{{json (.Label "ondrel-cluster.placement-epoch")}}])"};

struct listedContainer {
  std::string name;
  std::string id;
  std::string state;
  // The allocation id label exactly; none when absent or blank.
  std::optional<std::string> owner;
  // None when the label is absent, blank or not a signed decimal.
  std::optional<int64_t> epoch;

  bool operator==(const listedContainer&) const = default;
};

struct containerListing {
  std::vector<listedContainer> containers;

  const listedContainer* find(std::string_view name) const;
};

// Lines that do not decode as the five fields are left out: a container
// missing from the listing only costs an inspect.
containerListing decodeContainerListing(std::string_view output);

// A signed decimal as the label's Go writers and readers know it: "+7" counts.
std::optional<int64_t> parsePlacementEpoch(std::string_view text);

}  // namespace executor
