// One `docker ps` of every container, read once per heartbeat cycle: the
// heartbeat counts all of them, and the sync's steady allocations and orphan
// sweep read the managed ones. Each field is printed as JSON so no label
// value can pass for another field or another line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace executor {

// A managed container (the label exactly "true", as Docker's label filter
// matches it) prints its five fields as a JSON array with its full id
// (--no-trunc); any other container prints its state alone as a JSON string,
// so a host full of foreign containers stays far below the output cap.
inline constexpr std::string_view kContainerListingArgs[] = {
    "ps", "--all", "--no-trunc", "--format",
    R"({{if eq (.Label "ondrel-cluster.managed") "true"}})"
    R"([{{json .Names}},{{json .ID}},{{json .State}},)"
    R"({{json (.Label "ondrel-cluster.allocation-id")}},{{json (.Label "ondrel-cluster.placement-epoch")}}])"
    R"({{else}}{{json .State}}{{end}})"};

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
  std::vector<listedContainer> containers;  // the managed ones
  // Every container listed, managed or not; running by its state word.
  int64_t total = 0;
  int64_t running = 0;

  const listedContainer* find(std::string_view name) const;
};

// Lines that decode as neither shape are counted but left out of
// `containers`: a container missing from the listing only costs an inspect.
containerListing decodeContainerListing(std::string_view output);

// A signed decimal as the label's Go writers and readers know it: "+7" counts.
std::optional<int64_t> parsePlacementEpoch(std::string_view text);

}  // namespace executor
