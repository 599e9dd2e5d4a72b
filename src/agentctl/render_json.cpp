/*
 * Turns a gathered status report into one indented JSON document that ends in a newline. The
 * public function owns the output string and the writer, and the helpers append one object or
 * array each through that same writer. A helper writes only a value, so its caller must have
 * written the key just before. Heartbeat and handshake ages are measured against the report's
 * reading time, not the current clock, and unknown ages are written as null.
 */
#include "agentctl/render.h"
#include "base/json_writer.h"

namespace agentctl {
namespace {

// Keeps fractions: 1500 ms becomes 1.5.
double inSeconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

void writeEnrollment(base::json::Writer& w, const enrollmentView& e) {
  w.beginObject();
  w.field("enrolled", e.enrolled);
  w.field("server_id", e.serverID);
  w.field("pool_id", e.poolID);
  w.field("manager", e.manager);
  w.field("device_identity", e.deviceIdentity);
  w.timeOrNull("certificate_expires_at", e.certificateExpiresAt);
  w.endObject();
}

// Takes the whole report because the heartbeat's age needs the reading time as well as the agent's
// part.
void writeAgent(base::json::Writer& w, const statusReport& report) {
  const auto& a = report.agent;
  w.beginObject();
  w.field("running", a.running);
  w.field("not_running_reason", a.notRunningReason);
  w.key("status_age_seconds");
  // Without a live status the age is just its default of zero, which would read as a file written
  // this instant; null tells the two apart.
  if (a.live) {
    w.float64(inSeconds(a.statusAge));
  } else {
    w.null();
  }
  w.key("heartbeat_age_seconds");
  // A live status may carry no heartbeat time yet. Subtracting a zero time would give a
  // meaningless age, so that case is null too.
  if (a.live && !a.live->heartbeat.lastAt.isZero()) {
    w.float64(inSeconds(report.readAt.sub(a.live->heartbeat.lastAt)));
  } else {
    w.null();
  }
  w.key("live");
  // This does not depend on "running": a stale status file is still written out in full beside the
  // reason the agent counts as not running.
  if (a.live) {
    agent::writeLiveStatus(w, *a.live);
  } else {
    w.null();
  }
  w.endObject();
}

void writeAllocations(base::json::Writer& w, const std::vector<allocationView>& allocations) {
  w.beginArray();
  for (const auto& a : allocations) {
    w.beginObject();
    w.field("allocation_id", a.id);
    w.field("runtime_name", a.runtimeName);
    w.field("placement_epoch", a.epoch);
    w.field("observed_state", a.observedState);
    w.field("last_error", a.lastError);
    w.timeOrNull("retry_not_before", a.retryAfter);
    w.endObject();
  }
  w.endArray();
}

void writePeers(base::json::Writer& w, const std::vector<agent::liveStatus::peerPart>& peers, const base::Time& now) {
  w.beginArray();
  for (const auto& p : peers) {
    w.beginObject();
    w.field("public_key", p.publicKey);
    w.field("path", p.path);
    w.field("endpoint", p.endpoint);
    w.timeOrNull("latest_handshake_at", p.latestHandshakeAt);
    w.key("handshake_age_seconds");
    // The key is already written at this point, so both branches must write exactly one value.
    if (p.latestHandshakeAt.isZero()) {
      w.null();
    } else {
      w.float64(inSeconds(now.sub(p.latestHandshakeAt)));
    }
    w.endObject();
  }
  w.endArray();
}

void writeNetworks(base::json::Writer& w, const statusReport& report) {
  w.beginArray();
  for (const auto& n : report.networks) {
    w.beginObject();
    w.field("network_domain_id", n.domain);
    w.field("interface_name", n.interfaceName);
    w.field("applied_generation", n.generation);
    w.field("status", n.status);
    w.field("last_error", n.lastError);
    w.key("peers");
    writePeers(w, n.peers, report.readAt);
    w.endObject();
  }
  w.endArray();
}

void writeReplicas(base::json::Writer& w, const std::vector<replicaView>& replicas) {
  w.beginArray();
  for (const auto& r : replicas) {
    w.beginObject();
    w.field("pool_id", r.pool);
    w.field("objects", r.objects);
    w.field("bytes", r.bytes);
    w.timeOrNull("generated_at", r.generatedAt);
    // A replica whose manifest did not load has zero objects and bytes; this text is what sets it
    // apart from an empty replica.
    w.field("error", r.error);
    w.endObject();
  }
  w.endArray();
}

void writeMounts(base::json::Writer& w, const std::vector<mountView>& mounts) {
  w.beginArray();
  for (const auto& m : mounts) {
    w.beginObject();
    w.field("mount_id", m.id);
    w.field("pool_id", m.pool);
    w.field("mount_path", m.path);
    w.field("mode", m.mode);
    w.field("driver", m.driver);
    // Held as a string in the view, unlike the other times here, so it is written as recorded.
    w.field("mounted_at", m.mountedAt);
    w.endObject();
  }
  w.endArray();
}

}  // namespace

std::string renderStatusJSON(const statusReport& report) {
  std::string out;
  base::json::Writer w(out, base::json::Style::Indented);
  w.beginObject();
  w.field("format", kStatusJSONFormat);
  w.timeOrNull("read_at", report.readAt);
  w.field("attention", report.attention);
  w.key("enrollment");
  writeEnrollment(w, report.enrollment);
  w.key("agent");
  writeAgent(w, report);
  w.key("allocations");
  writeAllocations(w, report.allocations);
  w.key("networks");
  writeNetworks(w, report);
  w.key("replicas");
  writeReplicas(w, report.replicas);
  w.key("mounts");
  writeMounts(w, report.mounts);
  w.endObject();
  // Added to the string directly, after the outermost object is closed, so the newline follows the
  // document.
  out.push_back('\n');
  return out;
}

}  // namespace agentctl
