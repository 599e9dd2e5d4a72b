/*
 * Builds a pool's replica out of sight and swaps it in by renames, so that readers find a whole
 * replica or none. A sync takes the replica lock, repairs what an interrupted run left, fetches
 * the manifest, downloads each object into a staging directory, writes the manifest last and then
 * activates the result. Staging and previous replicas live in a marked working directory under the
 * same root. The loader at the end reads an activated manifest without taking the lock.
 */
#include "storage/replica_sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "storage/replica_id.h"
#include "storage/replica_lock.h"

namespace storage {
namespace {

constexpr mode_t kReplicaDirMode = 0750;
constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kWorkMarker = ".ondrel-replica-work";
constexpr std::string_view kWorkMarkerText = "replica sync working directory of ondrel-server-agent\n";
constexpr std::string_view kStagingPrefix = "staging-";
constexpr std::string_view kPreviousPrefix = "previous-";
// Where agents before the working directory kept staging and previous
// replicas: beside the pools, in names a pool may also have.
constexpr std::string_view kLegacyStagingPrefix = ".sync-";
constexpr std::string_view kLegacyPreviousSuffix = ".previous";

// Each way of being malformed gives the same message. An empty pool_id passes here and is refused
// by the identifier check in syncStorageReplica.
base::Result<std::string> decodeSyncPool(std::string_view payload) {
  auto invalid = [] { return base::failf("storage sync payload is invalid"); };
  if (base::isBlank(payload)) return invalid();
  auto value = base::json::parse(payload);
  if (!value) return invalid();
  auto object = base::json::asObject(*value, "storage sync request");
  if (!object) return invalid();
  std::string pool;
  if (!base::json::readString(**object, "pool_id", pool)) return invalid();
  return std::string(base::trimSpace(pool));
}

// The time keeps a new attempt apart from earlier ones, as in "staging-p1-" followed by
// nanoseconds. Recovery goes by the prefix alone and does not parse the rest.
std::string stagingName(std::string_view pool) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return std::string(kStagingPrefix) + std::string(pool) + "-" + std::to_string(nanos);
}

// Carries no time, because recovery has to get the pool back from the name: "previous-p1" belongs
// to p1.
std::string previousName(std::string_view pool) { return std::string(kPreviousPrefix) + std::string(pool); }

// all_of is true for an empty range, hence the separate check.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns a finished list, so that callers can rename and remove entries while they go through it.
std::vector<std::string> entriesOf(const confinedDir& dir) {
  std::vector<std::string> found;
  // Opens the directory anew, which gives the listing a read position of its own; a duplicated
  // descriptor would share it with dir. From fdopendir on, closedir also closes this descriptor.
  int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return found;
  }
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") found.emplace_back(name);
  }
  ::closedir(listing);
  return found;
}

// Removes the staging directory on every way out; after activation it is
// gone under that name and nothing is found.
struct stagingGuard {
  // A reference, so the directory must be declared before the guard and outlive it.
  const confinedDir& work;
  std::string name;
  ~stagingGuard() { (void)work.removeTree(name); }
};

// Written under a temporary name and then renamed, so manifest.json is not seen half written.
base::Status writeReplicaManifest(const confinedDir& staging, const StorageManifest& manifest) {
  std::string encoded = encodeStorageManifest(manifest);
  auto temp = staging.createTemp(".storage-manifest-", 0640);
  if (!temp) return base::fail(temp.error());
  if (auto written = temp->writeAll(encoded); !written) return written;
  return temp->renameTo(kManifestFile);
}

// The pool named by the manifest.json of a directory under the root.
std::optional<std::string> manifestPoolOf(const confinedDir& root, const std::string& dir) {
  auto replica = root.openChild(dir, std::nullopt);
  if (!replica) return std::nullopt;
  auto read = replica->readFile(kManifestFile, kStorageManifestLimit);
  if (!read) return std::nullopt;
  auto manifest = decodeStorageManifest(read->content);
  if (!manifest) return std::nullopt;
  return manifest->pool_id;
}

// Just "not found" counts as absent. Another error, such as a denied open, counts as present, so
// recovery does not try to put something in that place.
bool exists(const confinedDir& root, const std::string& name) {
  auto dir = root.openChild(name, std::nullopt);
  return dir || !base::isNotFound(dir.error());
}

// Leftovers of the old layout. A name there proves nothing (".sync-a-1" and
// "a.previous" are valid pool ids), so only a directory whose manifest
// names the pool its name was made from is taken for ours: gateway uploads
// write no manifest, and a sync writes its own pool's.
void recoverLegacyLayout(const confinedDir& root) {
  for (const auto& name : entriesOf(root)) {
    if (name.starts_with(kLegacyStagingPrefix)) {
      auto pool = manifestPoolOf(root, name);
      if (!pool || !validStorageReplicaID(*pool)) continue;
      std::string_view rest = std::string_view(name).substr(kLegacyStagingPrefix.size());
      // For ".sync-a-1" whose manifest names "a", the rest is "a-1": it starts with "a-" and "1"
      // is all digits, so it goes. If the manifest names ".sync-a-1", the rest does not start with
      // that and the pool stays.
      if (rest.starts_with(*pool + "-") && allDigits(rest.substr(pool->size() + 1))) (void)root.removeTree(name);
      continue;
    }
    if (!name.ends_with(kLegacyPreviousSuffix)) continue;
    std::string pool = name.substr(0, name.size() - kLegacyPreviousSuffix.size());
    // A missing manifest compares unequal to the pool and is skipped as well. "a.previous" is
    // recovered if its manifest names "a", and kept if it names "a.previous".
    if (!validStorageReplicaID(pool) || manifestPoolOf(root, name) != pool) continue;
    if (exists(root, pool)) {
      (void)root.removeTree(name);
    } else {
      (void)root.rename(name, root, pool);
    }
  }
}

base::Status writeWorkMarker(const confinedDir& work) {
  auto temp = work.createTemp(std::string(kWorkMarker) + "-", 0640);
  if (!temp) return base::fail(temp.error());
  if (auto written = temp->writeAll(kWorkMarkerText); !written) return written;
  return temp->renameTo(kWorkMarker);
}

// The agent's working directory under the root. Its name is no valid pool
// id, so no pool, gateway upload or mount can ever use it, and its marker
// proves that the agent made it. A directory of that name without the
// marker is taken over only while empty (a creation killed before its
// marker was written); that moment is also the first sync after an
// upgrade, which clears the old layout's leftovers once.
base::Result<confinedDir> openWorkDir(const confinedDir& root) {
  auto work = root.openChild(kReplicaWorkDir, kReplicaDirMode);
  if (!work) return base::fail(work.error());
  if (work->openFile(kWorkMarker)) return work;
  if (!entriesOf(*work).empty()) {
    return base::failf("{} holds entries but no {} marker; it is not the agent's to use", work->path(), kWorkMarker);
  }
  // Runs before the marker is written, because the marker ends this one-time step: a run killed in
  // here finds no marker next time and does it again.
  recoverLegacyLayout(root);
  if (auto marked = writeWorkMarker(*work); !marked) return base::fail(marked.error());
  return work;
}

// Staging directories a killed sync left go, whatever their pool; a
// previous replica a killed activation left goes back to R/P when R/P is
// missing and goes otherwise.
void recoverWorkDir(const confinedDir& root, const confinedDir& work) {
  for (const auto& name : entriesOf(work)) {
    if (name.starts_with(kStagingPrefix)) {
      (void)work.removeTree(name);
      continue;
    }
    if (!name.starts_with(kPreviousPrefix)) continue;
    std::string pool = name.substr(kPreviousPrefix.size());
    // Also skips a bare "previous-", whose pool would be empty.
    if (!validStorageReplicaID(pool)) continue;
    // renameat fails when R/P exists, so a live replica is never replaced.
    if (!exists(root, pool) && work.rename(name, root, pool)) continue;
    (void)work.removeTree(name);
  }
}

// For p1: drop an old previous-p1, move p1 to previous-p1, move the staging directory to p1, then
// drop previous-p1. The old replica is deleted only after the new one is in place, and is moved
// back if the second rename fails.
base::Status activate(const confinedDir& root, const confinedDir& work, std::string_view pool,
                      const std::string& staging, const std::function<void()>& betweenRenames) {
  std::string live(pool);
  std::string previous = previousName(pool);
  (void)work.removeTree(previous);
  // "Not found" is the first sync of a pool, which has nothing to set aside.
  if (auto moved = root.rename(live, work, previous); !moved && !base::isNotFound(moved.error())) {
    return base::fail(base::Error::wrap("move previous storage replica", moved.error()));
  }
  // The pool has no live directory at this point; a run killed here is what recoverWorkDir repairs
  // from previous-P.
  if (betweenRenames) betweenRenames();
  if (auto activated = work.rename(staging, root, live); !activated) {
    (void)work.rename(previous, root, live);
    return base::fail(base::Error::wrap("activate storage replica", activated.error()));
  }
  (void)work.removeTree(previous);
  return {};
}

std::string syncAnswer(const StorageManifest& manifest, std::string_view pool, int64_t bytes,
                       const std::string& rootPath) {
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.field("bytes", bytes);
  w.field("generated_at", manifest.generated_at);
  w.field("object_count", static_cast<int64_t>(manifest.objects.size()));
  w.field("pool_id", pool);
  w.field("root_path", rootPath);
  w.field("transport", "manager-mtls");
  w.endObject();
  return out;
}

}  // namespace

// Takes no lock itself. It removes each staging directory, even one in use, so it must run under
// the replica lock, as syncStorageReplica does. A missing root means there is nothing to recover.
base::Status recoverInterruptedActivation(const std::string& nodeRoot) {
  auto root = confinedDir::open(nodeRoot, "", std::nullopt);
  if (!root) return base::isNotFound(root.error()) ? base::Status() : base::fail(root.error());
  auto work = openWorkDir(*root);
  if (!work) return base::fail(work.error());
  recoverWorkDir(*root, *work);
  return {};
}

base::Result<std::string> syncStorageReplica(const base::ContextPtr& ctx, const storageSettings& settings,
                                             const managerAccess& access, std::string_view payload) {
  if (!settings.storageNode) return base::failf("storage node capability is disabled");
  auto pool = decodeSyncPool(payload);
  if (!pool) return base::fail(pool.error());
  if (!validStorageReplicaID(*pool)) return base::failf("storage sync pool_id is invalid");
  std::string rootPath = base::fsx::cleanPath(base::trimSpace(settings.nodeRoot));
  if (!rootPath.starts_with('/')) return base::failf("storage node root must be an absolute path");

  // Held until the function returns, downloads included, so syncs of different pools also run one
  // after another.
  auto lock = lockStorageReplicas(ctx);
  if (!lock) return base::fail(lock.error());
  // Comes before the fetch, so an interrupted activation is repaired even when the Manager can't
  // be reached.
  if (auto recovered = recoverInterruptedActivation(rootPath); !recovered) {
    return base::fail(base::Error::wrap("recover storage replica work", recovered.error()));
  }

  auto manifest = fetchStorageManifest(ctx, access, *pool, true);
  if (!manifest) return base::fail(manifest.error());

  // Recovery opened the root without creating it; a first sync creates it here.
  auto root = confinedDir::open(rootPath, "", kReplicaDirMode);
  if (!root) return base::fail(base::Error::wrap("create storage replica staging path", root.error()));
  auto work = openWorkDir(*root);
  if (!work) return base::fail(base::Error::wrap("create storage replica staging path", work.error()));
  // Set before the directory exists, so each later return cleans up. Being declared after work, it
  // is destroyed while work is still open.
  stagingGuard staging{*work, stagingName(*pool)};
  // Creates the staging directory along with objects; the second open below just takes a handle on
  // the parent for the manifest.
  auto objects = work->openChild(staging.name + "/objects", kReplicaDirMode);
  if (!objects) return base::fail(base::Error::wrap("create storage replica staging path", objects.error()));
  auto stagingDir = work->openChild(staging.name, std::nullopt);
  if (!stagingDir) return base::fail(base::Error::wrap("create storage replica staging path", stagingDir.error()));

  int64_t bytes = 0;
  for (const auto& entry : manifest->objects) {
    // Checked before the identifier is turned into a file name.
    if (!validStorageReplicaID(entry.id)) {
      return base::failf("storage manifest contains an invalid object id {}", base::quote(entry.id));
    }
    auto written = downloadVerifiedObject(ctx, access, *pool, entry, *objects, objectFileName(entry.id), true,
                                          settings.objectLimit);
    if (!written) return base::fail(written.error());
    bytes += entry.size_bytes;
  }
  // Last on purpose: a staging directory with a manifest has all of its objects.
  if (auto written = writeReplicaManifest(*stagingDir, *manifest); !written) {
    return base::fail(base::Error::wrap("write storage replica manifest", written.error()));
  }
  if (auto activated = activate(*root, *work, *pool, staging.name, settings.betweenActivationRenames); !activated) {
    return base::fail(activated.error());
  }
  return syncAnswer(*manifest, *pool, bytes, base::fsx::joinPath({rootPath, *pool}));
}

// Checks the manifest and its identifiers, not the object files; one may be missing or damaged,
// and the caller has to verify what it copies.
base::Result<StorageManifest> loadLocalStorageReplica(const std::string& nodeRoot, std::string_view pool) {
  std::string_view root = base::trimSpace(nodeRoot);
  if (root.empty() || !root.starts_with('/')) return base::failf("storage node root is not configured");
  if (!validStorageReplicaID(pool)) return base::failf("storage sync pool_id is invalid");
  auto dir = confinedDir::open(std::string(root), pool, std::nullopt);
  if (!dir) return base::fail(dir.error());
  auto read = dir->readFile(kManifestFile, kStorageManifestLimit);
  if (!read) return base::fail(read.error());
  auto manifest = decodeStorageManifest(read->content);
  if (!manifest) return base::fail(base::Error::wrap("decode local storage replica manifest", manifest.error()));
  // Catches a replica directory that was copied or renamed to another pool's name.
  if (manifest->pool_id != pool) return base::failf("local storage replica manifest belongs to another pool");
  for (const auto& entry : manifest->objects) {
    if (!validStorageReplicaID(entry.id)) {
      return base::failf("local storage replica contains invalid object id {}", base::quote(entry.id));
    }
  }
  return manifest;
}

}  // namespace storage
