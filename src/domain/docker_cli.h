// What the agent asks of the Docker command-line client and what it reads
// back. Argument lists are built from these; never through a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace domain::docker {

using namespace std::chrono_literals;

inline constexpr std::string_view kDefaultBinary = "docker";

// Runtime discovery: stdout trimmed is the server version.
inline constexpr std::string_view kVersionArgs[] = {"version", "--format", "{{.Server.Version}}"};
// The heartbeat cycle's container listing waits no longer than this: the
// heartbeat must not stall on a busy Docker.
inline constexpr auto kHeartbeatListingLimit = 3s;
// Container inspect: the id, the state and the two ownership labels read
// back as one small JSON record, however large the container's own
// configuration; an image or network of the same name does not answer.
inline constexpr std::string_view kInspectFormatArgs[] = {
    "inspect", "--type", "container", "--format",
    R"({"Id":{{json .Id}},"State":{"Status":{{json .State.Status}}},"Config":{"Labels":{)"
    R"("ondrel-cluster.allocation-id":{{json (index .Config.Labels "ondrel-cluster.allocation-id")}},)"
    R"("ondrel-cluster.placement-epoch":{{json (index .Config.Labels "ondrel-cluster.placement-epoch")}}}}})"};
inline constexpr std::string_view kStartCommand = "start";
inline constexpr std::string_view kRemoveArgs[] = {"rm", "--force"};
inline constexpr std::string_view kPullCommand = "pull";
inline constexpr std::string_view kImageInspectArgs[] = {"image", "inspect"};
inline constexpr std::string_view kRunDetachedArgs[] = {"run", "--detach"};
// Server operations.
inline constexpr std::string_view kOperationListArgs[] = {"ps", "-a", "--format", "{{json .}}"};

inline constexpr auto kCallLimit = 120s;
inline constexpr auto kPullAndRunLimit = 600s;
inline constexpr auto kOperationLimit = 30s;

inline constexpr std::string_view kRunningState = "running";

// Container ownership labels.
inline constexpr std::string_view kManagedLabel = "ondrel-cluster.managed";
inline constexpr std::string_view kAllocationIDLabel = "ondrel-cluster.allocation-id";
inline constexpr std::string_view kPlacementEpochLabel = "ondrel-cluster.placement-epoch";

// Output caps: executor keeps stdout and stderr apart with a marker; server
// operations keep combined output without one.
inline constexpr std::size_t kExecutorOutputCap = 131072;
inline constexpr std::string_view kTruncatedMarker = "\n[truncated]";
inline constexpr std::size_t kOperationOutputCap = 2097152;

// A missing container or image is only recognisable from Docker's text.
inline constexpr std::string_view kMissingObjectTexts[] = {"no such object", "no such container"};

}  // namespace domain::docker
