// The allocation records exchanged with the Manager on the sync endpoint,
// with their JSON codecs.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace executor {

struct ResourceCapacity {
  int64_t cpu_cores = 0;
  int64_t memory_bytes = 0;
  int64_t disk_bytes = 0;
};

struct AllocationPort {
  std::string host_ip;
  int64_t host_port = 0;
  int64_t container_port = 0;
  std::string protocol;
};

struct AllocationSpec {
  std::string version;
  std::string runtime;
  std::string image;
  std::string runtime_name;
  std::string network_mode;
  std::string entrypoint;
  // Absent or null stays distinct from an empty list: allocationSpecDigest tells them apart.
  std::optional<std::vector<std::string>> arguments;
  std::map<std::string, std::string> environment;
  std::vector<std::string> volumes;
  std::vector<AllocationPort> ports;
  bool use_manager_ca = false;
  std::string manager_ca_path;
  std::map<std::string, std::string> labels;
};

// Only the fields the agent acts on; the Manager sends more.
struct Allocation {
  std::string id;
  std::string kind;
  std::string desired_state;
  int64_t placement_epoch = 0;
  ResourceCapacity resources;
  std::optional<AllocationSpec> spec;
};

struct AllocationObservation {
  std::string allocation_id;
  int64_t placement_epoch = 0;
  std::string observed_state;
  std::string runtime_id;
  std::string last_error;
};

inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateDeleted = "deleted";

// Compact, keys in field order, the omission rules of the wire.
void writeAllocationSpec(base::json::Writer& writer, const AllocationSpec& spec);
base::Result<AllocationSpec> decodeAllocationSpec(const boost::json::object& object);
base::Result<Allocation> decodeAllocation(const boost::json::object& object);

std::string encodeServerAllocationSyncRequest(std::string_view serverId,
                                              const std::vector<AllocationObservation>& observations);
// The `allocations` of a ServerAllocationSyncResponse; null or absent is empty.
base::Result<std::vector<Allocation>> decodeServerAllocationSyncResponse(std::string_view body);

}  // namespace executor
