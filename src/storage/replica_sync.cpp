#include "storage/replica_sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "storage/replica_id.h"
#include "storage/replica_lock.h"

namespace storage {
namespace {

constexpr mode_t kReplicaDirMode = 0750;
constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kPreviousSuffix = ".previous";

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

std::string stagingName(std::string_view pool) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return ".sync-" + std::string(pool) + "-" + std::to_string(nanos);
}

// ".sync-<pool>-<digits>": the digits keep pool "a" from claiming the
// staging of pool "a-1".
bool isStagingOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  std::string_view stamp = name.substr(prefix.size());
  return std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Staging directories of the pool that a sync killed midway left behind.
std::vector<std::string> leftoverStagings(const confinedDir& root, std::string_view pool) {
  std::vector<std::string> found;
  int fd = ::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return found;
  }
  const std::string prefix = ".sync-" + std::string(pool) + "-";
  while (const dirent* entry = ::readdir(dir)) {
    if (isStagingOf(entry->d_name, prefix)) found.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return found;
}

// Removes the staging directory on every way out; after activation it is
// gone under that name and nothing is found.
struct stagingGuard {
  const confinedDir& root;
  std::string name;
  ~stagingGuard() { (void)root.removeTree(name); }
};

base::Status writeReplicaManifest(const confinedDir& staging, const StorageManifest& manifest) {
  std::string encoded = encodeStorageManifest(manifest);
  auto temp = staging.createTemp(".storage-manifest-", 0640);
  if (!temp) return base::fail(temp.error());
  if (auto written = temp->writeAll(encoded); !written) return written;
  return temp->renameTo(kManifestFile);
}

// Whether dir under the root holds a replica whose manifest names the pool.
bool holdsReplicaOf(const confinedDir& root, const std::string& dir, std::string_view pool) {
  auto replica = root.openChild(dir, std::nullopt);
  if (!replica) return false;
  auto read = replica->readFile(kManifestFile, kStorageManifestLimit);
  if (!read) return false;
  auto manifest = decodeStorageManifest(read->content);
  return manifest && manifest->pool_id == pool;
}

base::Status activate(const confinedDir& root, std::string_view pool, const std::string& staging,
                      const std::function<void()>& betweenRenames) {
  std::string live(pool);
  std::string previous = live + std::string(kPreviousSuffix);
  // "P.previous" is a valid pool id too; its live replica is not ours to remove.
  if (holdsReplicaOf(root, previous, previous)) {
    return base::failf("move previous storage replica: {} holds the replica of pool {}", root.pathOf(previous),
                       base::quote(previous));
  }
  (void)root.removeTree(previous);
  if (auto moved = root.rename(live, root, previous); !moved && !base::isNotFound(moved.error())) {
    return base::fail(base::Error::wrap("move previous storage replica", moved.error()));
  }
  if (betweenRenames) betweenRenames();
  if (auto activated = root.rename(staging, root, live); !activated) {
    (void)root.rename(previous, root, live);
    return base::fail(base::Error::wrap("activate storage replica", activated.error()));
  }
  (void)root.removeTree(previous);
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

void recoverInterruptedActivation(const std::string& nodeRoot, std::string_view pool) {
  auto root = confinedDir::open(nodeRoot, "", std::nullopt);
  if (!root) return;
  // Under the replica lock no other sync of the pool is building one.
  for (const auto& name : leftoverStagings(*root, pool)) (void)root->removeTree(name);
  std::string live(pool);
  // renameat fails when R/P exists (a non-empty directory or a file), so a
  // live replica is never replaced here.
  auto missing = root->openChild(live, std::nullopt);
  if (missing || !base::isNotFound(missing.error())) return;
  std::string previous = live + std::string(kPreviousSuffix);
  if (!holdsReplicaOf(*root, previous, pool)) return;
  (void)root->rename(previous, *root, live);
}

base::Result<std::string> syncStorageReplica(const base::ContextPtr& ctx, const storageSettings& settings,
                                             const managerAccess& access, std::string_view payload) {
  if (!settings.storageNode) return base::failf("storage node capability is disabled");
  auto pool = decodeSyncPool(payload);
  if (!pool) return base::fail(pool.error());
  if (!validStorageReplicaID(*pool)) return base::failf("storage sync pool_id is invalid");
  std::string rootPath = base::fsx::cleanPath(base::trimSpace(settings.nodeRoot));
  if (!rootPath.starts_with('/')) return base::failf("storage node root must be an absolute path");

  auto lock = lockStorageReplicas(ctx);
  if (!lock) return base::fail(lock.error());
  recoverInterruptedActivation(rootPath, *pool);

  auto manifest = fetchStorageManifest(ctx, access, *pool, true);
  if (!manifest) return base::fail(manifest.error());

  auto root = confinedDir::open(rootPath, "", kReplicaDirMode);
  if (!root) return base::fail(base::Error::wrap("create storage replica staging path", root.error()));
  stagingGuard staging{*root, stagingName(*pool)};
  auto objects = root->openChild(staging.name + "/objects", kReplicaDirMode);
  if (!objects) return base::fail(base::Error::wrap("create storage replica staging path", objects.error()));
  auto stagingDir = root->openChild(staging.name, std::nullopt);
  if (!stagingDir) return base::fail(base::Error::wrap("create storage replica staging path", stagingDir.error()));

  int64_t bytes = 0;
  for (const auto& entry : manifest->objects) {
    if (!validStorageReplicaID(entry.id)) {
      return base::failf("storage manifest contains an invalid object id {}", base::quote(entry.id));
    }
    // Hashed on the way to the file: the check needs no second read.
    auto written = downloadProjectedObject(ctx, access, *pool, entry.id, *objects, objectFileName(entry.id), true,
                                           settings.objectLimit);
    if (!written) return base::fail(written.error());
    if (auto checked = checkStorageReplicaObject(*written, entry); !checked) return base::fail(checked.error());
    bytes += entry.size_bytes;
  }
  if (auto written = writeReplicaManifest(*stagingDir, *manifest); !written) {
    return base::fail(base::Error::wrap("write storage replica manifest", written.error()));
  }
  if (auto activated = activate(*root, *pool, staging.name, settings.betweenActivationRenames); !activated) {
    return base::fail(activated.error());
  }
  return syncAnswer(*manifest, *pool, bytes, base::fsx::joinPath({rootPath, *pool}));
}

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
  if (manifest->pool_id != pool) return base::failf("local storage replica manifest belongs to another pool");
  for (const auto& entry : manifest->objects) {
    if (!validStorageReplicaID(entry.id)) {
      return base::failf("local storage replica contains invalid object id {}", base::quote(entry.id));
    }
  }
  return manifest;
}

}  // namespace storage
