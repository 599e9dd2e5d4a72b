/*
 * Keeps the agent's current status in memory and mirrors it to a JSON file that can be read back.
 * Changes go through liveStatusBoard, whose methods update status_ under one mutex and then save
 * it through encodeLiveStatus and saveLiveStatus. Reading runs the other way: loadLiveStatus
 * limits the size, and decodeLiveStatus checks the fields and the format number. At startup,
 * startingLiveStatus reads the earlier file for its upgrade outcome, which has to happen before a
 * board on the same path overwrites it.
 */
#include "agent/live_status.h"

#include <unistd.h>

#include "agent/config.h"
#include "base/fsx.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/strings.h"

namespace agent {
namespace {

// The operator tool refuses anything larger. A peer takes some 250 bytes,
// so this holds about 16,000.
constexpr size_t kLiveStatusLimit = 4 << 20;

// Turns a null result from readObject into a shared empty object, so callers can dereference what
// they get and decode an absent part like one with no fields. The static object outlives every
// pointer handed out.
base::Result<const boost::json::object*> part(const boost::json::object& root, std::string_view key) {
  auto object = base::json::readObject(root, key);
  if (!object) return base::fail(object.error());
  static const boost::json::object empty;
  return *object == nullptr ? &empty : *object;
}

// The decoders share one pattern: read holds the first failure, and later fields are skipped once
// it is set, so the error names the earliest bad field.
base::Status decodeAgentPart(const boost::json::object& o, liveStatus::agentPart& agent) {
  std::string interval;
  base::Status read = base::json::readString(o, "version", agent.version);
  if (read) read = base::json::readInt64(o, "pid", agent.pid);
  if (read) read = base::json::readTime(o, "started_at", agent.startedAt);
  if (read) read = base::json::readTime(o, "updated_at", agent.updatedAt);
  if (read) read = base::json::readString(o, "heartbeat_interval", interval);
  if (!read) return read;
  // No interval leaves the default of zero instead of handing an empty string to the parser.
  if (interval.empty()) return {};
  auto parsed = base::parseDuration(interval);
  if (!parsed) return base::fail(base::Error::wrap("heartbeat_interval", parsed.error()));
  agent.heartbeatInterval = *parsed;
  return {};
}

base::Status decodeHeartbeatPart(const boost::json::object& o, liveStatus::heartbeatPart& heartbeat) {
  base::Status read = base::json::readString(o, "outcome", heartbeat.outcome);
  if (read) read = base::json::readTime(o, "last_at", heartbeat.lastAt);
  if (read) read = base::json::readInt64(o, "http_status", heartbeat.httpStatus);
  if (read) read = base::json::readString(o, "error", heartbeat.error);
  if (read) read = base::json::readTime(o, "next_due_at", heartbeat.nextDueAt);
  return read;
}

base::Status decodeControlPart(const boost::json::object& o, liveStatus::controlPart& control) {
  base::Status read = base::json::readString(o, "state", control.state);
  if (read) read = base::json::readTime(o, "since", control.since);
  if (read) read = base::json::readString(o, "error", control.error);
  return read;
}

base::Status decodeUpgradePart(const boost::json::object& o, liveStatus::upgradePart& upgrade) {
  base::Status read = base::json::readString(o, "outcome", upgrade.outcome);
  if (read) read = base::json::readTime(o, "at", upgrade.at);
  if (read) read = base::json::readString(o, "message", upgrade.message);
  return read;
}

// Writes the array as a single value, so the caller must have written its key just before. The key
// names have to match those in decodeNetwork and decodePeer.
void writeNetworks(base::json::Writer& w, const std::vector<liveStatus::networkPart>& networks) {
  w.beginArray();
  for (const auto& network : networks) {
    w.beginObject();
    w.field("domain", network.domain);
    w.field("interface", network.interfaceName);
    w.key("peers");
    w.beginArray();
    for (const auto& peer : network.peers) {
      w.beginObject();
      w.field("public_key", peer.publicKey);
      w.field("path", peer.path);
      w.field("endpoint", peer.endpoint);
      w.timeOrNull("latest_handshake_at", peer.latestHandshakeAt);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
}

// Returns a whole peer or an error, never a partly filled one. The path is taken as text and not
// checked against the known words, so a new word does not make the file unreadable.
base::Result<liveStatus::peerPart> decodePeer(const boost::json::value& value) {
  auto o = base::json::asObject(value, "peer");
  if (!o) return base::fail(o.error());
  liveStatus::peerPart peer;
  base::Status read = base::json::readString(**o, "public_key", peer.publicKey);
  if (read) read = base::json::readString(**o, "path", peer.path);
  if (read) read = base::json::readString(**o, "endpoint", peer.endpoint);
  if (read) read = base::json::readTime(**o, "latest_handshake_at", peer.latestHandshakeAt);
  if (!read) return base::fail(read.error());
  for (const auto* text : {&peer.publicKey, &peer.path, &peer.endpoint}) {
    // The {:?} format escapes the key, so a control character in it does not reach the message
    // raw.
    if (base::hasControlCharacter(*text)) return base::failf("peer {:?} holds a control character", peer.publicKey);
  }
  return peer;
}

base::Result<liveStatus::networkPart> decodeNetwork(const boost::json::value& value) {
  auto o = base::json::asObject(value, "network");
  if (!o) return base::fail(o.error());
  liveStatus::networkPart network;
  base::Status read = base::json::readString(**o, "domain", network.domain);
  if (read) read = base::json::readString(**o, "interface", network.interfaceName);
  if (!read) return base::fail(read.error());
  // Checked before the peers are read, because the domain goes unescaped into the error context
  // below.
  if (base::hasControlCharacter(network.domain) || base::hasControlCharacter(network.interfaceName)) {
    return base::failf("network {:?} on {:?} holds a control character", network.domain, network.interfaceName);
  }
  auto peers = base::json::readArray(**o, "peers");
  if (!peers) return base::fail(base::Error::wrap("network " + network.domain, peers.error()));
  // A network without a peer list is still kept, with no peers.
  if (*peers == nullptr) return network;
  for (const auto& item : **peers) {
    auto peer = decodePeer(item);
    if (!peer) return base::fail(base::Error::wrap("network " + network.domain, peer.error()));
    network.peers.push_back(std::move(*peer));
  }
  return network;
}

// Networks decoded before a bad one stay in the vector, but decodeLiveStatus then returns the
// error and drops the whole status.
base::Status decodeNetworks(const boost::json::object& root, std::vector<liveStatus::networkPart>& networks) {
  auto list = base::json::readArray(root, "networks");
  if (!list) return base::fail(list.error());
  if (*list == nullptr) return {};  // written before networks were reported
  for (const auto& item : **list) {
    auto network = decodeNetwork(item);
    if (!network) return base::fail(base::Error::wrap("networks", network.error()));
    networks.push_back(std::move(*network));
  }
  return {};
}

}  // namespace

// Emits exactly one object, which lets it stand alone in encodeLiveStatus or follow a key in a
// larger document. A key renamed here must be renamed in the decoders too, or the value written
// will not be found on reading.
void writeLiveStatus(base::json::Writer& w, const liveStatus& status) {
  w.beginObject();
  w.field("format", status.format);
  w.key("agent");
  w.beginObject();
  w.field("version", status.agent.version);
  w.field("pid", status.agent.pid);
  w.timeOrNull("started_at", status.agent.startedAt);
  w.timeOrNull("updated_at", status.agent.updatedAt);
  // Stored as text; decodeAgentPart reads it with parseDuration, so the two formats must stay in
  // step.
  w.field("heartbeat_interval", base::formatDuration(status.agent.heartbeatInterval));
  w.endObject();
  w.key("heartbeat");
  w.beginObject();
  w.field("outcome", status.heartbeat.outcome);
  w.timeOrNull("last_at", status.heartbeat.lastAt);
  w.field("http_status", status.heartbeat.httpStatus);
  w.field("error", status.heartbeat.error);
  w.timeOrNull("next_due_at", status.heartbeat.nextDueAt);
  w.endObject();
  w.key("enrollment");
  w.beginObject();
  w.field("error", status.enrollment.error);
  w.timeOrNull("next_attempt_at", status.enrollment.nextAttemptAt);
  w.endObject();
  w.key("control");
  w.beginObject();
  w.field("state", status.control.state);
  w.timeOrNull("since", status.control.since);
  w.field("error", status.control.error);
  w.endObject();
  w.key("upgrade");
  w.beginObject();
  w.field("outcome", status.upgrade.outcome);
  w.timeOrNull("at", status.upgrade.at);
  w.field("message", status.upgrade.message);
  w.endObject();
  w.key("gateway");
  w.beginObject();
  w.field("listen", status.gateway.listen);
  w.endObject();
  w.key("networks");
  writeNetworks(w, status.networks);
  w.endObject();
}

std::string encodeLiveStatus(const liveStatus& status) {
  std::string out;
  base::json::Writer w(out, base::json::Style::Indented);
  writeLiveStatus(w, status);
  // Ends the file with a newline, outside the JSON object.
  out.push_back('\n');
  return out;
}

// Parses the text, locates the parts, then fills a fresh status field by field. It returns either
// a complete status or the first error, with the status file named as context.
base::Result<liveStatus> decodeLiveStatus(std::string_view text) {
  // Owns the parsed tree. The pointers in root and the parts lead into it, so it must live until
  // the last field has been read.
  auto value = base::json::parse(text);
  if (!value) return base::fail(base::Error::wrap("decode status file", value.error()));
  auto root = base::json::asObject(*value, "status file");
  if (!root) return base::fail(base::Error::wrap("decode status file", root.error()));
  liveStatus status;
  // Replaces the struct's default of 1, so a file that gives no format cannot pass the check at
  // the end.
  status.format = 0;
  base::Status read = base::json::readInt64(**root, "format", status.format);
  auto agent = part(**root, "agent");
  auto heartbeat = part(**root, "heartbeat");
  auto control = part(**root, "control");
  auto upgrade = part(**root, "upgrade");
  auto gateway = part(**root, "gateway");
  // Absent from files written before enrollment was reported.
  auto enrollment = part(**root, "enrollment");
  // Folds a failed part into read. The steps below dereference the parts only while read is good,
  // so a part left out of this list could be dereferenced while holding an error.
  for (const auto* parsed : {&agent, &heartbeat, &control, &upgrade, &gateway, &enrollment}) {
    if (read && !*parsed) read = base::fail(parsed->error());
  }
  if (read) read = decodeAgentPart(**agent, status.agent);
  if (read) read = decodeHeartbeatPart(**heartbeat, status.heartbeat);
  if (read) read = base::json::readString(**enrollment, "error", status.enrollment.error);
  if (read) read = base::json::readTime(**enrollment, "next_attempt_at", status.enrollment.nextAttemptAt);
  if (read) read = decodeControlPart(**control, status.control);
  if (read) read = decodeUpgradePart(**upgrade, status.upgrade);
  if (read) read = base::json::readString(**gateway, "listen", status.gateway.listen);
  if (read) read = decodeNetworks(**root, status.networks);
  if (!read) return base::fail(base::Error::wrap("decode status file", read.error()));
  // Only an exact match passes: with a current format of 1, both 0 and 2 are refused.
  if (status.format != kLiveStatusFormat) {
    return base::failf("decode status file: format {} is not the {} this program reads", status.format,
                       kLiveStatusFormat);
  }
  return status;
}

base::Result<liveStatus> loadLiveStatus(const std::string& path) {
  // The limit is 4,194,304 bytes. A file beyond it is reported by size, rather than decoded from a
  // cut text that would look like broken JSON.
  auto content = base::fsx::readFileLimited(path, kLiveStatusLimit);
  // Passed on without added context, so a caller can still recognise a missing file.
  if (!content) return base::fail(content.error());
  if (content->exceeded) return base::failf("status file {} is larger than {} bytes", path, kLiveStatusLimit);
  return decodeLiveStatus(content->content);
}

base::Status saveLiveStatus(const std::string& path, const liveStatus& status) {
  base::fsx::AtomicWriteOptions options;
  options.tempPrefix = kLiveStatusTempPrefix;
  options.dirMode = 0700;
  options.fileMode = 0600;
  // A status lost in a crash is rewritten at the next cycle; no flush.
  options.sync = false;
  return base::fsx::writeFileAtomic(path, encodeLiveStatus(status), options);
}

// Starts from the defaults, "pending" for the heartbeat and "connecting" for control, with only
// the upgrade part taken from the earlier file. Call it before building the board, whose
// constructor replaces that file.
liveStatus startingLiveStatus(const std::string& path, const base::Time& now, base::Duration heartbeatInterval) {
  liveStatus status;
  status.agent.version = kAgentVersion;
  status.agent.pid = ::getpid();
  status.agent.startedAt = now;
  status.agent.updatedAt = now;
  status.agent.heartbeatInterval = heartbeatInterval;
  status.control.since = now;
  if (!path.empty()) {
    // Any load error, whether the file is missing, too large or of another format, is ignored and
    // leaves the outcome at "none", so an unreadable file cannot stop the agent from starting.
    if (auto previous = loadLiveStatus(path)) status.upgrade = previous->upgrade;
  }
  return status;
}

// Publishes at once, so the file describes this process before its first heartbeat. The lock is
// taken even here because publishLocked expects the mutex to be held.
liveStatusBoard::liveStatusBoard(std::string path, liveStatus initial)
    : path_(std::move(path)), status_(std::move(initial)) {
  std::lock_guard lock(mutex_);
  publishLocked();
}

// The error text alone decides the outcome: an empty one gives "ok", while a 500 answer with an
// error gives "failed" and keeps 500. No answer at all is "failed" with status 0.
void liveStatusBoard::heartbeatEnded(const base::Time& at, int64_t httpStatus, const std::string& error,
                                     const base::Time& nextDueAt) {
  std::lock_guard lock(mutex_);
  status_.heartbeat.outcome = error.empty() ? "ok" : "failed";
  status_.heartbeat.lastAt = at;
  status_.heartbeat.httpStatus = httpStatus;
  status_.heartbeat.error = error;
  status_.heartbeat.nextDueAt = nextDueAt;
  status_.agent.updatedAt = at;
  publishLocked();
}

// Leaves the heartbeat part alone, so a failed enrollment does not read as a failed heartbeat.
void liveStatusBoard::enrollmentFailed(const base::Time& at, const std::string& error,
                                       const base::Time& nextAttemptAt) {
  std::lock_guard lock(mutex_);
  status_.enrollment.error = error;
  status_.enrollment.nextAttemptAt = nextAttemptAt;
  status_.agent.updatedAt = at;
  publishLocked();
}

void liveStatusBoard::enrolled(const base::Time& at) {
  std::lock_guard lock(mutex_);
  // With nothing to clear the file is not rewritten, so calling this again after success costs no
  // write.
  if (status_.enrollment.error.empty() && status_.enrollment.nextAttemptAt.isZero()) return;
  status_.enrollment = {};
  status_.agent.updatedAt = at;
  publishLocked();
}

// Clears the error of the previous session and restarts since, even if the state was already
// "connected".
void liveStatusBoard::controlConnected(const base::Time& at) {
  std::lock_guard lock(mutex_);
  status_.control.state = "connected";
  status_.control.since = at;
  status_.control.error.clear();
  status_.agent.updatedAt = at;
  publishLocked();
}

// Dropped at 10:05 with a failed redial at 10:06, the status shows since 10:05 with the error from
// 10:06. The first failure from "connecting" does set since, as the state was not yet
// "disconnected".
void liveStatusBoard::controlDropped(const base::Time& at, const std::string& error) {
  std::lock_guard lock(mutex_);
  // A failed dial while already disconnected keeps the time it first dropped.
  if (status_.control.state != "disconnected") status_.control.since = at;
  status_.control.state = "disconnected";
  status_.control.error = error;
  status_.agent.updatedAt = at;
  publishLocked();
}

// The saved outcome is what startingLiveStatus picks up in the next process, so it has to reach
// the file before an upgrade restarts the agent.
void liveStatusBoard::upgradeEnded(const base::Time& at, bool succeeded, const std::string& message) {
  std::lock_guard lock(mutex_);
  status_.upgrade.outcome = succeeded ? "succeeded" : "failed";
  status_.upgrade.at = at;
  status_.upgrade.message = message;
  status_.agent.updatedAt = at;
  publishLocked();
}

// Saves on every call, even when the address is unchanged.
void liveStatusBoard::setGatewayListen(const std::string& listen) {
  std::lock_guard lock(mutex_);
  status_.gateway.listen = listen;
  publishLocked();
}

void liveStatusBoard::setNetworks(std::vector<liveStatus::networkPart> networks) {
  std::lock_guard lock(mutex_);
  // Order counts in this comparison: the same networks or peers listed in another order are a
  // change and cause a write.
  if (networks == status_.networks) return;
  status_.networks = std::move(networks);
  publishLocked();
}

// Returns a copy, so the caller can read it without the lock and later changes do not show in it.
liveStatus liveStatusBoard::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Call with mutex_ held. Keeping it through the save puts writes in the same order as the changes,
// so an older status cannot overwrite a newer one; other callers wait while the disk is busy. A
// failed save is logged, not returned, and the status in memory stays valid.
void liveStatusBoard::publishLocked() {
  if (path_.empty()) return;
  auto saved = saveLiveStatus(path_, status_);
  // One warning per distinct failure, not one per heartbeat.
  std::string failure = saved ? "" : saved.error().message();
  if (!failure.empty() && failure != lastWriteError_) {
    base::log::warn("write status file", {{"path", path_}, {"err", saved.error()}});
  }
  // Success stores an empty string, so a failure that returns after a good save is warned about
  // again. Failures A, A, B, then a success, then A give warnings at the first, third and fifth
  // save.
  lastWriteError_ = std::move(failure);
}

}  // namespace agent
