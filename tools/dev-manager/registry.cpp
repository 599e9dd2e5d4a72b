/*
 * Holds the enrolled servers in a map under one mutex and mirrors their identities and token
 * digests to a JSON file. Enrolling and revoking change the entry in memory, rewrite the whole
 * file, and undo the change if the write fails, so memory and file agree. Heartbeats and syncs
 * touch only the in-memory activity and cause no write. Lookups return copies, so callers hold
 * nothing that needs the lock.
 */
#include "dev-manager/registry.h"

#include "base/crypto.h"
#include "base/fsx.h"
#include "base/json.h"

namespace devmanager {
namespace {

// 64 << 20 is 67,108,864 bytes, or 64 MiB.
constexpr size_t kRegistryFileLimit = 64 << 20;

// The digest is 64 hex characters. No salt goes in, so the same token gives the same digest each
// time, which authenticate depends on.
std::string tokenDigest(std::string_view token) { return base::crypto::hexEncode(base::crypto::sha256(token)); }

base::Result<std::string> randomText(size_t bytes, base::crypto::Base64 encoding) {
  auto raw = base::crypto::randomBytes(bytes);
  if (!raw) return base::fail(raw.error());
  return base::crypto::base64Encode(*raw, encoding);
}

// Eight random bytes become 16 hex digits, so an id is "srv-" plus 16 characters.
base::Result<std::string> newServerId() {
  auto raw = base::crypto::randomBytes(8);
  if (!raw) return base::fail(raw.error());
  return "srv-" + base::crypto::hexEncode(*raw);
}

}  // namespace

base::Result<std::unique_ptr<serverRegistry>> serverRegistry::open(std::string path) {
  // The constructor is private, so std::make_unique could not call it. The registry lives behind a
  // pointer because its mutex cannot be moved.
  std::unique_ptr<serverRegistry> registry(new serverRegistry(std::move(path)));
  if (auto loaded = registry->load(); !loaded) return base::fail(loaded.error());
  return registry;
}

// Takes no lock: open calls it before anyone else can hold the registry. On failure open drops the
// whole object, so a half-filled map is never handed out.
base::Status serverRegistry::load() {
  auto file = base::fsx::readFileLimited(path_, kRegistryFileLimit);
  if (!file) {
    // No file means a first start with no servers. Other read errors must stop the start, since
    // the next save would replace the file with an incomplete list.
    if (base::isNotFound(file.error())) return {};
    return base::fail(base::Error::wrap("read server registry", file.error()));
  }
  if (file->exceeded) return base::failf("server registry {} is larger than {} bytes", path_, kRegistryFileLimit);
  auto decodeError = [this](const base::Error& err) { return base::Error::wrap("decode server registry " + path_, err); };
  auto value = base::json::parse(file->content);
  if (!value) return base::fail(decodeError(value.error()));
  auto root = base::json::asObject(*value, "server registry");
  if (!root) return base::fail(decodeError(root.error()));
  auto list = base::json::readArray(**root, "servers");
  if (!list) return base::fail(decodeError(list.error()));
  if (*list == nullptr) return {};
  for (const auto& item : **list) {
    auto object = base::json::asObject(item, "server");
    if (!object) return base::fail(decodeError(object.error()));
    entry e;
    // The braced list runs all the reads before the loop begins; the loop then reports the first
    // failure in this order.
    for (auto status : {base::json::readString(**object, "id", e.identity.id),
                        base::json::readString(**object, "device_identity", e.identity.deviceIdentity),
                        base::json::readString(**object, "pool_id", e.identity.poolId),
                        base::json::readString(**object, "hostname", e.identity.hostname),
                        base::json::readString(**object, "token_sha256", e.tokenDigest),
                        base::json::readTime(**object, "enrolled_at", e.identity.enrolledAt),
                        base::json::readInt64(**object, "enrollments", e.identity.enrollments),
                        base::json::readBool(**object, "revoked", e.identity.revoked)}) {
      if (!status) return base::fail(decodeError(status.error()));
    }
    if (e.identity.id.empty()) return base::fail(decodeError(base::Error("a server has no id")));
    // The key is copied out first because e itself is moved in the next line. If an id occurs
    // twice in the file, emplace keeps the first entry.
    std::string id = e.identity.id;
    servers_.emplace(std::move(id), std::move(e));
  }
  return {};
}

// The caller holds mutex_. Activity is left out, so counts and recent requests start afresh after
// a restart.
base::Status serverRegistry::saveLocked() const {
  std::string out;
  base::json::Writer w(out, base::json::Style::Indented);
  w.beginObject();
  w.key("servers");
  w.beginArray();
  for (const auto& [id, e] : servers_) {
    w.beginObject();
    w.field("id", id);
    w.field("device_identity", e.identity.deviceIdentity);
    w.field("pool_id", e.identity.poolId);
    w.field("hostname", e.identity.hostname);
    w.field("token_sha256", e.tokenDigest);
    w.field("enrolled_at", e.identity.enrolledAt);
    w.field("enrollments", e.identity.enrollments);
    w.field("revoked", e.identity.revoked);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  // No file mode is set here, so the default of AtomicWriteOptions applies; the registry test
  // expects the result to be 0600.
  base::fsx::AtomicWriteOptions opts;
  opts.tempPrefix = ".dev-manager-servers-";
  if (auto written = base::fsx::writeFileAtomic(path_, out, opts); !written) {
    return base::fail(base::Error::wrap("save server registry", written.error()));
  }
  return {};
}

serverRegistry::entry* serverRegistry::findLocked(std::string_view serverId) {
  auto it = servers_.find(serverId);
  return it == servers_.end() ? nullptr : &it->second;
}

const serverRegistry::entry* serverRegistry::findLocked(std::string_view serverId) const {
  auto it = servers_.find(serverId);
  return it == servers_.end() ? nullptr : &it->second;
}

void serverRegistry::noteRequest(entry& e, std::string_view kind) {
  constexpr size_t kRecentRequests = 64;
  auto& recent = e.activity.recentRequests;
  // At 64 entries the oldest goes before the new one is added, so the 65th request pushes out the
  // first.
  if (recent.size() == kRecentRequests) recent.erase(recent.begin());
  recent.emplace_back(kind);
}

// Revoked servers count as known too, because revoke keeps their entry.
bool serverRegistry::knows(std::string_view deviceIdentity) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, e] : servers_) {
    if (e.identity.deviceIdentity == deviceIdentity) return true;
  }
  return false;
}

base::Result<enrolledServer> serverRegistry::enroll(const enrollment& request, const base::Time& now) {
  // 32 random bytes give 43 base64url characters without padding. The token is made before the
  // lock is taken, so a failure here changes nothing.
  auto token = randomText(32, base::crypto::Base64::RawUrl);
  if (!token) return base::fail(base::Error::wrap("make connection token", token.error()));

  std::lock_guard lock(mutex_);
  entry* existing = nullptr;
  // The map is ordered by server id, so finding a device identity takes a walk through all
  // entries.
  for (auto& [id, e] : servers_) {
    if (e.identity.deviceIdentity == request.deviceIdentity) existing = &e;
  }
  enrolledServer result{.token = *token, .reenrolled = existing != nullptr};
  if (existing == nullptr) {
    auto id = newServerId();
    if (!id) return base::fail(base::Error::wrap("make server id", id.error()));
    entry fresh;
    fresh.identity.id = *id;
    fresh.identity.deviceIdentity = request.deviceIdentity;
    // std::map does not move its nodes on insertion, so this pointer stays good for the rest of
    // the call.
    existing = &servers_.emplace(*id, std::move(fresh)).first->second;
  }
  // Taken before the first change, so a failed save can put back the old digest along with the
  // identity.
  entry previous = *existing;
  existing->identity.poolId = request.poolId;
  existing->identity.hostname = request.hostname;
  existing->identity.enrolledAt = now;
  existing->identity.enrollments += 1;
  existing->identity.revoked = false;
  existing->tokenDigest = tokenDigest(*token);
  result.id = existing->identity.id;
  if (auto saved = saveLocked(); !saved) {
    // After a failed save a returning server gets its old entry back and its previous token keeps
    // working; a new server is removed again.
    if (result.reenrolled) {
      *existing = std::move(previous);
    } else {
      servers_.erase(result.id);
    }
    return base::fail(saved.error());
  }
  // Noted only after the save, so an enrollment that failed leaves no trace in the activity.
  noteRequest(*existing, "enroll");
  return result;
}

std::optional<serverIdentity> serverRegistry::authenticate(std::string_view serverId, std::string_view token) const {
  std::string presented = tokenDigest(token);
  std::lock_guard lock(mutex_);
  const entry* e = findLocked(serverId);
  // An empty digest marks a revoked server, which is turned away before any comparison.
  if (e == nullptr || e->tokenDigest.empty()) return std::nullopt;
  if (!base::crypto::constantTimeEqual(presented, e->tokenDigest)) return std::nullopt;
  return e->identity;
}

base::Status serverRegistry::revoke(std::string_view serverId) {
  std::lock_guard lock(mutex_);
  entry* e = findLocked(serverId);
  if (e == nullptr) return base::fail(base::Error("unknown server " + base::quote(serverId), base::ErrorKind::NotFound));
  // The entry stays in the map after revoking, so the same device gets its old server id back when
  // it enrolls again. The copy restores the digest if the save fails.
  entry previous = *e;
  e->tokenDigest.clear();
  e->identity.revoked = true;
  if (auto saved = saveLocked(); !saved) {
    *e = std::move(previous);
    return saved;
  }
  return {};
}

void serverRegistry::recordHeartbeat(std::string_view serverId, std::string body, const base::Time& at) {
  std::lock_guard lock(mutex_);
  // An unknown id is ignored without an error, here and in the two sync recorders below; reporting
  // never creates an entry.
  if (entry* e = findLocked(serverId)) {
    e->activity.lastHeartbeat = std::move(body);
    e->activity.lastHeartbeatAt = at;
    e->activity.heartbeats += 1;
    noteRequest(*e, "heartbeat");
  }
}

void serverRegistry::recordAllocationSync(std::string_view serverId, std::string body) {
  std::lock_guard lock(mutex_);
  if (entry* e = findLocked(serverId)) {
    e->activity.lastAllocationSync = std::move(body);
    noteRequest(*e, "sync");
  }
}

void serverRegistry::recordNetworkSync(std::string_view serverId, std::string body) {
  std::lock_guard lock(mutex_);
  if (entry* e = findLocked(serverId)) {
    e->activity.lastNetworkSync = std::move(body);
    e->activity.networkSyncs += 1;
    noteRequest(*e, "network-sync");
  }
}

std::optional<serverView> serverRegistry::find(std::string_view serverId) const {
  std::lock_guard lock(mutex_);
  const entry* e = findLocked(serverId);
  if (e == nullptr) return std::nullopt;
  // Copied while the lock is held, so the view is consistent and later requests do not alter it.
  return serverView{e->identity, e->activity};
}

std::vector<serverView> serverRegistry::list() const {
  std::lock_guard lock(mutex_);
  std::vector<serverView> views;
  views.reserve(servers_.size());
  for (const auto& [id, e] : servers_) views.push_back(serverView{e.identity, e.activity});
  return views;
}

}  // namespace devmanager
