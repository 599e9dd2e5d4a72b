/*
 * Turns the JSON bodies sent by agents into typed records. Each decoder passes its body to
 * readBody, which parses it and lends the top-level object to a callback; forEachObject then walks
 * the lists, nested ones included, and small readers fill one record each. Errors travel back up
 * as a status and gain context on the way, so the final message leads from the report kind down to
 * the bad key. The first failure ends the decoding, and the caller then gets the error instead of
 * the records gathered so far.
 */
#include "dev-manager/agent_reports.h"

#include "base/json.h"
#include "dev-manager/internal/first_failure.h"

namespace devmanager {
namespace {

namespace json = base::json;
using boost::json::object;

// Parses the body and hands its top-level object to `read`.
template <typename Read>
base::Status readBody(std::string_view body, std::string_view what, Read read) {
  // The parsed value lives only until this function returns, and the object passed to read belongs
  // to it. Callbacks must therefore copy what they keep and hold no reference to it.
  auto value = json::parse(body);
  if (!value) return base::fail(value.error());
  auto root = json::asObject(*value, what);
  if (!root) return base::fail(root.error());
  return read(**root);
}

// Each item of the list under `key` as an object, given to `read`.
template <typename Read>
base::Status forEachObject(const object& parent, std::string_view key, Read read) {
  auto list = json::readArray(parent, key);
  if (!list) return base::fail(list.error());
  // A null pointer means the key brought no list, which counts as an empty one. That is why a sync
  // body without "observations" decodes to an empty vector rather than an error.
  if (*list == nullptr) return {};
  for (const auto& item : **list) {
    auto record = json::asObject(item, key);
    if (!record) return base::fail(record.error());
    // Stops at the first bad item, but records that read already appended stay in the caller's
    // vector. The decoders rely on returning the error in that case, not the partial vector.
    if (auto status = read(**record); !status) return base::fail(base::Error::wrap(key, status.error()));
  }
  return {};
}

base::Status readFacts(const object& body, serverFacts& facts) {
  auto capacity = json::readObject(body, "capacity");
  if (!capacity) return base::fail(capacity.error());
  // Without a capacity object the three numbers keep their default of 0.
  if (*capacity != nullptr) {
    auto status = firstFailure({json::readInt64(**capacity, "cpu_cores", facts.cpuCores),
                                json::readInt64(**capacity, "memory_bytes", facts.memoryBytes),
                                json::readInt64(**capacity, "disk_bytes", facts.diskBytes)});
    // The extra context tells a bad nested key from a top-level one: a textual "cpu_cores" is
    // reported under "capacity".
    if (!status) return base::fail(base::Error::wrap("capacity", status.error()));
  }
  return firstFailure({json::readString(body, "agent_version", facts.agentVersion),
                       json::readString(body, "runtime", facts.runtime),
                       json::readStringList(body, "addresses", facts.addresses),
                       json::readStringMap(body, "labels", facts.labels),
                       json::readStringMap(body, "capabilities", facts.capabilities)});
}

base::Status readTelemetry(const object& t, telemetryReading& reading) {
  // The braces evaluate every read, in order, before firstFailure looks at the results. A failed
  // call can thus leave reading partly filled, and the caller must discard it.
  auto status = firstFailure({
      json::readDouble(t, "cpu_percent", reading.cpuPercent),
      json::readInt64(t, "memory_used_bytes", reading.memoryUsedBytes),
      json::readInt64(t, "memory_total_bytes", reading.memoryTotalBytes),
      json::readInt64(t, "swap_used_bytes", reading.swapUsedBytes),
      json::readInt64(t, "swap_total_bytes", reading.swapTotalBytes),
      json::readInt64(t, "disk_used_bytes", reading.diskUsedBytes),
      json::readInt64(t, "disk_total_bytes", reading.diskTotalBytes),
      json::readDouble(t, "network_rx_bytes_per_second", reading.networkReceiveRate),
      json::readDouble(t, "network_tx_bytes_per_second", reading.networkSendRate),
      json::readDouble(t, "load_1", reading.load1),
      json::readInt64(t, "uptime_seconds", reading.uptimeSeconds),
      json::readInt64(t, "process_count", reading.processCount),
      json::readInt64(t, "tcp_connection_count", reading.tcpConnectionCount),
      json::readInt64(t, "docker_container_total", reading.containersTotal),
      json::readInt64(t, "docker_container_running", reading.containersRunning),
      json::readTime(t, "collected_at", reading.collectedAt),
  });
  if (!status) return status;
  // Absent and null are sorted out before the read so that the optional stays empty. A default of
  // 0 would pass for a real measurement of zero degrees.
  if (const auto* temperature = t.if_contains("temperature_c"); temperature && !temperature->is_null()) {
    double celsius = 0;
    if (auto read = json::readDouble(t, "temperature_c", celsius); !read) return read;
    reading.temperatureCelsius = celsius;
  }
  return {};
}

base::Status readPeerPath(const object& item, std::vector<peerPathObservation>& paths) {
  peerPathObservation path;
  auto status = firstFailure({json::readString(item, "public_key", path.publicKey),
                              json::readString(item, "mode", path.mode),
                              json::readString(item, "endpoint", path.endpoint),
                              json::readInt64(item, "handshake_age_seconds", path.handshakeAgeSeconds)});
  // The record is appended only once its fields have been read, so paths never gains a half-filled
  // entry; the status goes back either way.
  if (status) paths.push_back(std::move(path));
  return status;
}

base::Status readFailover(const object& item, std::string_view domainId, std::vector<relayFailover>& events) {
  // The event's JSON does not carry the network it belongs to, so the id is passed in from the
  // enclosing observation.
  relayFailover event{.domainId = std::string(domainId)};
  auto status = firstFailure({json::readString(item, "from_relay_attachment_id", event.fromRelay),
                              json::readString(item, "to_relay_attachment_id", event.toRelay),
                              json::readString(item, "reason", event.reason), json::readTime(item, "at", event.at)});
  if (status) events.push_back(std::move(event));
  return status;
}

base::Status readNetwork(const object& item, std::vector<networkObservation>& networks) {
  networkObservation network;
  // These fields must be read before the lists below, because the failover callback copies
  // network.domainId into each event. Reading the lists first would give the events an empty id.
  auto status = firstFailure({json::readString(item, "network_domain_id", network.domainId),
                              json::readInt64(item, "applied_generation", network.appliedGeneration),
                              json::readString(item, "status", network.status),
                              json::readString(item, "last_error", network.lastError)});
  if (!status) return status;
  status = forEachObject(item, "peer_paths", [&](const object& p) { return readPeerPath(p, network.peerPaths); });
  if (!status) return status;
  status = forEachObject(item, "relay_failovers",
                         [&](const object& f) { return readFailover(f, network.domainId, network.relayFailovers); });
  if (!status) return status;
  // Appended last, after both nested lists are in place, since the move empties the local record.
  networks.push_back(std::move(network));
  return {};
}

}  // namespace

base::Result<heartbeatReport> decodeHeartbeatReport(std::string_view body) {
  heartbeatReport report;
  // The return type is spelled out because the lambda also returns {}, from which no type can be
  // deduced.
  auto status = readBody(body, "heartbeat", [&](const object& root) -> base::Status {
    if (auto read = readFacts(root, report.facts); !read) return read;
    auto telemetry = json::readObject(root, "telemetry");
    if (!telemetry) return base::fail(telemetry.error());
    // No telemetry is a success: the facts are kept and the optional stays empty.
    if (*telemetry == nullptr) return {};
    // Filled as a local and assigned only after the whole read succeeds.
    telemetryReading reading;
    if (auto read = readTelemetry(**telemetry, reading); !read) {
      return base::fail(base::Error::wrap("telemetry", read.error()));
    }
    report.telemetry = reading;
    return {};
  });
  if (!status) return base::fail(base::Error::wrap("decode heartbeat", status.error()));
  return report;
}

base::Result<std::vector<allocationObservation>> decodeAllocationObservations(std::string_view body) {
  std::vector<allocationObservation> observations;
  // A body such as [{"allocation_id":"a1"}] fails before this callback runs, because the list has
  // to sit under "observations" in a top-level object.
  auto status = readBody(body, "allocation sync", [&](const object& root) {
    return forEachObject(root, "observations", [&](const object& item) {
      allocationObservation o;
      auto read = firstFailure({json::readString(item, "allocation_id", o.allocationId),
                                json::readInt64(item, "placement_epoch", o.placementEpoch),
                                json::readString(item, "observed_state", o.observedState),
                                json::readString(item, "runtime_id", o.runtimeId),
                                json::readString(item, "last_error", o.lastError)});
      if (read) observations.push_back(std::move(o));
      return read;
    });
  });
  if (!status) return base::fail(base::Error::wrap("decode allocation sync", status.error()));
  return observations;
}

base::Result<std::vector<networkObservation>> decodeNetworkObservations(std::string_view body) {
  std::vector<networkObservation> networks;
  // One call to readNetwork handles a whole observation, its peer paths and failovers included, so
  // one bad nested entry rejects the entire sync.
  auto status = readBody(body, "network sync", [&](const object& root) {
    return forEachObject(root, "observations", [&](const object& item) { return readNetwork(item, networks); });
  });
  if (!status) return base::fail(base::Error::wrap("decode network sync", status.error()));
  return networks;
}

}  // namespace devmanager
