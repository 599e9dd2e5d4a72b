#include "executor/records.h"

#include <initializer_list>

#include "base/json_reader.h"
#include "base/strings.h"

namespace executor {
namespace {

namespace json = base::json;

base::Status firstFailure(std::initializer_list<base::Status> reads) {
  for (const auto& read : reads) {
    if (!read) return read;
  }
  return {};
}

base::Result<AllocationPort> decodePort(const boost::json::value& value, size_t index) {
  auto object = json::asObject(value, "ports[" + std::to_string(index) + "]");
  if (!object) return base::fail(object.error());
  AllocationPort port;
  auto read = firstFailure({json::readString(**object, "host_ip", port.host_ip),
                            json::readInt64(**object, "host_port", port.host_port),
                            json::readInt64(**object, "container_port", port.container_port),
                            json::readString(**object, "protocol", port.protocol)});
  if (!read) return base::fail(read.error());
  return port;
}

base::Status readPorts(const boost::json::object& object, std::vector<AllocationPort>& ports) {
  auto list = json::readArray(object, "ports");
  if (!list) return base::fail(list.error());
  ports.clear();
  if (*list == nullptr) return {};
  for (size_t index = 0; index < (*list)->size(); ++index) {
    auto port = decodePort((**list)[index], index);
    if (!port) return base::fail(port.error());
    ports.push_back(std::move(*port));
  }
  return {};
}

base::Status readArguments(const boost::json::object& object, std::optional<std::vector<std::string>>& arguments) {
  const auto* value = object.if_contains("arguments");
  if (value == nullptr || value->is_null()) {
    arguments.reset();
    return {};
  }
  std::vector<std::string> list;
  if (auto read = json::readStringList(object, "arguments", list); !read) return read;
  arguments = std::move(list);
  return {};
}

void writePort(json::Writer& w, const AllocationPort& port) {
  w.beginObject();
  w.field("host_ip", port.host_ip);
  w.field("host_port", port.host_port);
  w.field("container_port", port.container_port);
  w.field("protocol", port.protocol);
  w.endObject();
}

void writeObservation(json::Writer& w, const AllocationObservation& observation) {
  w.beginObject();
  w.field("allocation_id", observation.allocation_id);
  w.field("placement_epoch", observation.placement_epoch);
  w.field("observed_state", observation.observed_state);
  if (!observation.runtime_id.empty()) w.field("runtime_id", observation.runtime_id);
  if (!observation.last_error.empty()) w.field("last_error", observation.last_error);
  w.endObject();
}

}  // namespace

void writeAllocationSpec(json::Writer& w, const AllocationSpec& spec) {
  w.beginObject();
  w.field("version", spec.version);
  w.field("runtime", spec.runtime);
  w.field("image", spec.image);
  w.field("runtime_name", spec.runtime_name);
  if (!spec.network_mode.empty()) w.field("network_mode", spec.network_mode);
  w.field("entrypoint", spec.entrypoint);
  w.key("arguments");
  if (spec.arguments) {
    w.stringList(*spec.arguments);
  } else {
    w.null();
  }
  if (!spec.environment.empty()) w.field("environment", spec.environment);
  if (!spec.volumes.empty()) w.field("volumes", spec.volumes);
  if (!spec.ports.empty()) {
    w.key("ports");
    w.beginArray();
    for (const auto& port : spec.ports) writePort(w, port);
    w.endArray();
  }
  if (spec.use_manager_ca) w.field("use_manager_ca", true);
  if (!spec.manager_ca_path.empty()) w.field("manager_ca_path", spec.manager_ca_path);
  if (!spec.labels.empty()) w.field("labels", spec.labels);
  w.endObject();
}

base::Result<AllocationSpec> decodeAllocationSpec(const boost::json::object& object) {
  AllocationSpec spec;
  auto read = firstFailure({
      json::readString(object, "version", spec.version),
      json::readString(object, "runtime", spec.runtime),
      json::readString(object, "image", spec.image),
      json::readString(object, "runtime_name", spec.runtime_name),
      json::readString(object, "network_mode", spec.network_mode),
      json::readString(object, "entrypoint", spec.entrypoint),
      readArguments(object, spec.arguments),
      json::readStringMap(object, "environment", spec.environment),
      json::readStringList(object, "volumes", spec.volumes),
      readPorts(object, spec.ports),
      json::readBool(object, "use_manager_ca", spec.use_manager_ca),
      json::readString(object, "manager_ca_path", spec.manager_ca_path),
      json::readStringMap(object, "labels", spec.labels),
  });
  if (!read) return base::fail(read.error());
  return spec;
}

base::Result<Allocation> decodeAllocation(const boost::json::object& object) {
  Allocation allocation;
  auto read =
      firstFailure({json::readString(object, "id", allocation.id), json::readString(object, "kind", allocation.kind),
                    json::readString(object, "desired_state", allocation.desired_state),
                    json::readInt64(object, "placement_epoch", allocation.placement_epoch)});
  if (!read) return base::fail(read.error());
  // The id keys the ledger and labels containers: no layer may file anything under a cut or garbled one.
  if (base::hasControlCharacter(allocation.id)) return base::failf("allocation id holds a control character");
  auto resources = json::readObject(object, "resources");
  if (!resources) return base::fail(resources.error());
  if (*resources != nullptr) {
    auto capacity = firstFailure({json::readInt64(**resources, "cpu_cores", allocation.resources.cpu_cores),
                                  json::readInt64(**resources, "memory_bytes", allocation.resources.memory_bytes),
                                  json::readInt64(**resources, "disk_bytes", allocation.resources.disk_bytes)});
    if (!capacity) return base::fail(capacity.error());
  }
  auto spec = json::readObject(object, "spec");
  if (!spec) return base::fail(spec.error());
  if (*spec != nullptr) {
    auto decoded = decodeAllocationSpec(**spec);
    if (!decoded) return base::fail(decoded.error());
    allocation.spec = std::move(*decoded);
  }
  return allocation;
}

std::string encodeServerAllocationSyncRequest(std::string_view serverId,
                                              const std::vector<AllocationObservation>& observations) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("server_id", serverId);
  if (!observations.empty()) {
    w.key("observations");
    w.beginArray();
    for (const auto& observation : observations) writeObservation(w, observation);
    w.endArray();
  }
  w.endObject();
  return out;
}

base::Result<std::vector<Allocation>> decodeServerAllocationSyncResponse(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return base::fail(value.error());
  auto object = json::asObject(*value, "allocation sync response");
  if (!object) return base::fail(object.error());
  auto list = json::readArray(**object, "allocations");
  if (!list) return base::fail(list.error());
  std::vector<Allocation> allocations;
  if (*list == nullptr) return allocations;
  allocations.reserve((*list)->size());
  for (size_t index = 0; index < (*list)->size(); ++index) {
    auto item = json::asObject((**list)[index], "allocations[" + std::to_string(index) + "]");
    if (!item) return base::fail(item.error());
    auto allocation = decodeAllocation(**item);
    if (!allocation) return base::fail(base::Error::wrap("allocations[" + std::to_string(index) + "]", allocation.error()));
    allocations.push_back(std::move(*allocation));
  }
  return allocations;
}

}  // namespace executor
