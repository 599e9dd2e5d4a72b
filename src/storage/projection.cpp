/*
 * Makes a pool's objects appear as read-only files below a managed mount path, and takes them away
 * again. A mount picks a manifest from the local replica or the Manager, fills one file per
 * object, writes a marker naming the owner, tightens the modes and records the result in the
 * ledger. An unmount looks up the ledger, checks the marker, removes the files and drops the
 * entry. Both hold the mounts lock from before the ledger is loaded until they return, and both
 * save the ledger as their last step that can fail.
 */
#include "storage/projection.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/fsx.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "storage/object_file.h"
#include "storage/replica_lock.h"
#include "storage/replica_sync.h"

namespace storage {
namespace {

constexpr mode_t kMountDirMode = 0750;
constexpr std::string_view kLocalReplica = "local-replica";
constexpr std::string_view kManagerMTLS = "manager-mtls";
constexpr std::string_view kMixed = "mixed";

// The managed root a mount path lies in and the path below it.
std::optional<std::pair<std::string, std::string>> splitManagedPath(std::string_view path,
                                                                    const std::vector<std::string>& roots) {
  // The first matching root wins, so the order matters if one root lies inside another. With root
  // "/mnt", "/mnt/pools/a" splits into "/mnt" and "pools/a", while "/mnt" itself gives an empty
  // rest.
  for (const auto& root : roots) {
    if (path == root) return std::pair{root, std::string()};
    if (path.starts_with(root) && path.substr(root.size()).starts_with('/')) {
      return std::pair{root, std::string(path.substr(root.size() + 1))};
    }
  }
  return std::nullopt;
}

// Every component below the managed root is walked without following links.
base::Result<confinedDir> openMountDir(std::string_view path, const std::vector<std::string>& roots,
                                       std::optional<mode_t> createMode) {
  auto split = splitManagedPath(path, roots);
  if (!split) return base::failf("{} is not inside a managed mount root", base::quote(path));
  return confinedDir::open(split->first, split->second, createMode);
}

// The file `relative` below dir, removed without following links.
base::Status removeBelow(const confinedDir& dir, std::string_view relative) {
  auto parent = dir.openChild(base::fsx::dirName(relative), std::nullopt);
  if (!parent) return base::fail(parent.error());
  return parent->removeFile(base::fsx::baseName(relative));
}

// The path of an absolute file below the mount path, empty when it is not below.
std::string relativeToMount(std::string_view mountPath, std::string_view file) {
  // The closing slash keeps "/mnt/ab/x" from counting as below "/mnt/a". The root directory
  // already ends in one and must not get a second.
  std::string prefix = mountPath == "/" ? std::string("/") : std::string(mountPath) + "/";
  // A path such as "/mnt/a/../b" has the prefix "/mnt/a/" yet lies elsewhere, so a path that is
  // not in clean form is refused.
  if (!file.starts_with(prefix) || base::fsx::cleanPath(file) != file) return {};
  return std::string(file.substr(prefix.size()));
}

// A missing marker gives an empty optional, a present but empty one an empty string. The callers
// differ on the second: removal goes ahead, while checkMarkerOwner treats it as undecodable and
// refuses.
base::Result<std::optional<std::string>> readMarker(const confinedDir& mountDir, size_t limit) {
  auto read = mountDir.readFile(kMountMarkerName, limit);
  if (!read) {
    if (base::isNotFound(read.error())) return std::optional<std::string>();
    return base::fail(read.error());
  }
  // Cut short, it would read as another projection's marker.
  if (read->exceeded) return base::failf("{} exceeds the {}-byte limit", mountDir.pathOf(kMountMarkerName), limit);
  return std::optional<std::string>(std::move(read->content));
}

// Files projected so far, removed again unless the projection completes.
struct projectedFiles {
  // Held by reference, so the directory must outlive this object; the destructor still uses it.
  const confinedDir& mountDir;
  // The absolute paths go into the marker and the ledger, the relative ones serve the cleanup. add
  // keeps both lists in step.
  std::vector<std::string> absolute;
  std::vector<std::string> relative;
  bool kept = false;

  ~projectedFiles() {
    if (kept) return;
    // A destructor has nobody to report to, so errors are dropped and the remaining files are
    // still tried.
    for (const auto& name : relative) (void)removeBelow(mountDir, name);
  }
  void add(std::string path, std::string name) {
    absolute.push_back(std::move(path));
    relative.push_back(std::move(name));
  }
};

struct projectionSource {
  StorageManifest manifest;
  // Steers the copying as well as the answer: fillProjectedObject reads it to choose a route and
  // changes it when a local copy does not serve.
  std::string transport;
  bool replicaRoutes = false;
};

base::Result<projectionSource> chooseSource(const base::ContextPtr& ctx, const storageSettings& settings,
                                            const managerAccess& access, const storageMountRequest& request) {
  bool serverPool = request.backend == "server-pool";
  if (serverPool) {
    // A failure to load the local replica, whatever its cause, is not reported; the Manager's
    // manifest is used instead.
    if (auto local = loadLocalStorageReplica(settings.nodeRoot, request.pool_id)) {
      return projectionSource{std::move(*local), std::string(kLocalReplica), true};
    }
  }
  auto fetched = fetchStorageManifest(ctx, access, request.pool_id, serverPool);
  if (!fetched) return base::fail(fetched.error());
  return projectionSource{std::move(*fetched), std::string(kManagerMTLS), serverPool};
}

// One object into targetDir/name from the chosen source, checked against
// its manifest entry.
base::Status fillProjectedObject(const base::ContextPtr& ctx, const storageSettings& settings,
                                 const managerAccess& access, const storageMountRequest& request,
                                 projectionSource& source, const StorageManifestObject& entry,
                                 const confinedDir& targetDir, std::string_view name) {
  auto download = [&](bool replica) {
    return downloadVerifiedObject(ctx, access, request.pool_id, entry, targetDir, name, replica, settings.objectLimit);
  };
  // After a change to "mixed" this test still fails, so each later object is again tried from the
  // local replica first.
  if (source.transport == kManagerMTLS) return download(source.replicaRoutes);
  auto copied = copyLocalStorageReplica(settings.nodeRoot, request.pool_id, entry.id, targetDir, name,
                                        settings.objectLimit);
  // The copy is already in place when it is checked. A mismatch is handled like a failed copy: the
  // download below is aimed at the same name and verified against the same entry.
  if (copied && checkStorageReplicaObject(*copied, entry)) return {};
  source.transport = kMixed;
  // Replica routes always apply here, because a local replica is chosen only for a "server-pool"
  // backend.
  return download(true);
}

base::Status checkMarkerOwner(const confinedDir& mountDir, std::string_view mountId, size_t limit) {
  auto marker = readMarker(mountDir, limit);
  if (!marker) return base::fail(base::Error::wrap("inspect storage mount marker", marker.error()));
  if (!marker->has_value()) return {};
  auto owner = decodeStorageMountRecord(**marker);
  // A marker that cannot be decoded counts as another's. One with the same mount id passes, so a
  // mount cut off after its marker was written but before the ledger was saved can be repeated.
  if (!owner || owner->mount_id != mountId) return base::failf("storage mount path is already owned by another projection");
  return {};
}

// A marker the agent could not read back whole would leave the projection
// impossible to unmount.
base::Status writeMarker(const confinedDir& mountDir, const storageMountRecord& record, size_t limit) {
  std::string encoded = encodeStorageMountRecord(record);
  // Measured before the temporary file is created, so a record with too many files leaves nothing
  // behind.
  if (encoded.size() > limit) {
    return base::failf("a marker of {} bytes for {} files exceeds the {}-byte limit", encoded.size(),
                       record.files.size(), limit);
  }
  auto temp = mountDir.createTemp(".ondrel-cluster-mount-", 0640);
  if (!temp) return base::fail(temp.error());
  if (auto written = temp->writeAll(encoded); !written) return written;
  return temp->renameTo(kMountMarkerName);
}

// Call this after the objects are filled, since the transport may turn from "local-replica" to
// "mixed" on the way.
std::string madeAnswer(const storageMountRequest& request, const projectionSource& source) {
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.field("driver", request.driver);
  w.field("generated_at", source.manifest.generated_at);
  w.field("mount_id", request.mount_id);
  w.field("object_count", static_cast<int64_t>(source.manifest.objects.size()));
  w.field("path", request.mount_path);
  w.field("transport", source.transport);
  w.endObject();
  return out;
}

// Serves two repeats: a mount already recorded, with driver and object count, and an unmount of an
// unknown id, which passes an empty record and leaves both out.
std::string idempotentAnswer(const storageMountRequest& request, const storageMountRecord& recorded, bool withDriver) {
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  if (withDriver) w.field("driver", request.driver);
  w.field("idempotent", true);
  w.field("mount_id", request.mount_id);
  if (withDriver) {
    // The ledger's list ends with the marker, which is no projected object.
    w.field("object_count", static_cast<int64_t>(recorded.files.empty() ? 0 : recorded.files.size() - 1));
  }
  w.field("path", request.mount_path);
  w.endObject();
  return out;
}

// Lacks the "idempotent" key, which is how a real removal differs from a repeated unmount.
std::string removedAnswer(const storageMountRequest& request) {
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.field("mount_id", request.mount_id);
  w.field("path", request.mount_path);
  w.endObject();
  return out;
}

}  // namespace

base::Result<std::string> safeProjectedName(std::string_view name) {
  std::string_view trimmed = base::trimSpace(name);
  if (trimmed.empty() || trimmed == "." || trimmed.starts_with('/') || base::hasControlCharacter(trimmed)) {
    return base::failf("storage manifest contains an invalid object name");
  }
  std::string cleaned = base::fsx::cleanPath(trimmed);
  // Tested after cleaning, since dots in the middle can still climb out: "a/../../b" becomes
  // "../b" and is refused, "a/.." becomes "." and is refused, and "a/./b" becomes "a/b" and
  // passes.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return base::failf("storage manifest object escapes the mount path");
  }
  return cleaned;
}

base::Status ensureProjectedPath(std::string_view mountPath, std::string_view target) {
  std::string mount = base::fsx::cleanPath(mountPath);
  std::string file = base::fsx::cleanPath(target);
  // Compares whole components: for the mount "/mnt/a" the prefix is "/mnt/a/", which "/mnt/ab/x"
  // lacks. The mount path itself counts as inside.
  bool inside = mount.starts_with('/') && file.starts_with('/') &&
                (file == mount || file.starts_with(mount == "/" ? mount : mount + "/"));
  if (!inside) return base::failf("projected storage object escapes the mount path");
  return {};
}

base::Status removeStorageMountRecord(const storageMountRecord& record, const storageSettings& settings) {
  auto mountDir = openMountDir(record.mount_path, settings.managedMountRoots, std::nullopt);
  if (!mountDir) {
    // A directory that is already gone counts as removed; otherwise its ledger entry could not be
    // dropped.
    if (base::isNotFound(mountDir.error())) return {};
    return base::fail(mountDir.error());
  }
  auto marker = readMarker(*mountDir, settings.mountMarkerLimit);
  if (!marker) return base::fail(marker.error());
  // This has to come before the first deletion. A marker with another id means the directory now
  // belongs to a different projection, whose files may bear the same names.
  if (marker->has_value() && !(*marker)->empty()) {
    auto owner = decodeStorageMountRecord(**marker);
    if (!owner || owner->mount_id != record.mount_id) {
      return base::failf("storage mount marker does not match the local ledger");
    }
  }
  (void)mountDir->chmod(0750);
  // The projection left the mount directory at 0550, and an ordinary user cannot unlink entries
  // without the write bit the chmod above restores. Errors on single files are dropped, so one
  // deleted earlier does not stop the rest. A ledger record normally lists the marker last; the
  // removal after the loop covers a record that lacks it.
  for (const auto& file : record.files) {
    // A ledger entry outside the mount path names nothing this projection made.
    std::string relative = relativeToMount(record.mount_path, file);
    if (!relative.empty()) (void)removeBelow(*mountDir, relative);
  }
  (void)mountDir->removeFile(kMountMarkerName);
  return {};
}

base::Result<std::string> projectStorageMount(const base::ContextPtr& ctx, const storageSettings& settings,
                                              const managerAccess& access, const storageMountRequest& request) {
  // Declared first and so released last, after the cleanup of a failed projection has run.
  auto lock = lockStorageMounts(ctx);
  if (!lock) return base::fail(lock.error());
  auto ledger = loadStorageMountLedger(settings.statePath);
  if (!ledger) return base::fail(ledger.error());
  if (auto recorded = ledger->find(request.mount_id); recorded != ledger->end()) {
    const auto& record = recorded->second;
    // A repeat is answered from the ledger alone, without a look at the directory or the pool's
    // current manifest.
    if (record.pool_id == request.pool_id && record.mount_path == request.mount_path && record.mode == request.mode) {
      return idempotentAnswer(request, record, true);
    }
    // The saved ledger keeps the old entry until the new one is stored. If a later step fails, a
    // repeat finds that entry and runs the removal again, which accepts a missing marker and
    // missing files.
    if (auto removed = removeStorageMountRecord(record, settings); !removed) {
      return base::fail(removed.error());
    }
  }

  auto mountDir = openMountDir(request.mount_path, settings.managedMountRoots, kMountDirMode);
  if (!mountDir) return base::fail(base::Error::wrap("create storage mount path", mountDir.error()));
  // A disk or a bind mount there is someone else's; the mode walk would take
  // all of it.
  auto mounted = mountDir->isMountRoot();
  if (!mounted) return base::fail(base::Error::wrap("inspect storage mount path", mounted.error()));
  if (*mounted) return base::failf("storage mount path {} is where another filesystem is mounted", base::quote(request.mount_path));
  // Checked before a manifest is fetched or a file written, so another projection's directory is
  // left untouched.
  if (auto owned = checkMarkerOwner(*mountDir, request.mount_id, settings.mountMarkerLimit); !owned) {
    return base::fail(owned.error());
  }

  auto source = chooseSource(ctx, settings, access, request);
  if (!source) return base::fail(source.error());

  // From here on, each early return removes the files added so far. Being declared after mountDir,
  // this object is destroyed before it.
  projectedFiles files{*mountDir, {}, {}};
  std::set<std::string> seen;
  for (const auto& entry : source->manifest.objects) {
    // The id reaches the Manager's paths and, from a local replica, a file name.
    if (entry.id.empty() || base::hasControlCharacter(entry.id)) {
      return base::failf("storage manifest contains an invalid object id {}", base::quote(entry.id));
    }
    auto name = safeProjectedName(entry.name);
    if (!name) return base::fail(name.error());
    // Names are compared in clean form, so "a//b" and "a/b" collide here instead of the second
    // overwriting the first.
    if (!seen.insert(*name).second) return base::failf("storage manifest contains duplicate object {}", base::quote(*name));
    std::string target = base::fsx::joinPath({request.mount_path, *name});
    if (auto inside = ensureProjectedPath(request.mount_path, target); !inside) return base::fail(inside.error());
    // For the name "a/b.txt" this opens or creates "a" below the mount directory, and "b.txt" is
    // then written in it.
    auto targetDir = mountDir->openChild(base::fsx::dirName(*name), kMountDirMode);
    if (!targetDir) return base::fail(base::Error::wrap("create projected object directory", targetDir.error()));
    std::string fileName = base::fsx::baseName(*name);
    if (auto filled = fillProjectedObject(ctx, settings, access, request, *source, entry, *targetDir, fileName);
        !filled) {
      return base::fail(filled.error());
    }
    // Added once the object is in place, so the cleanup covers finished files; a failed one is
    // left to the routine that was writing it.
    files.add(std::move(target), *name);
  }

  // The file list is copied before the marker's own path is added, so the marker lists just the
  // objects.
  storageMountRecord record{request.mount_id, request.pool_id, request.mount_path, request.mode, request.driver,
                            files.absolute, base::formatRFC3339Nano(base::Time::nowUTC())};
  if (auto written = writeMarker(*mountDir, record, settings.mountMarkerLimit); !written) {
    return base::fail(base::Error::wrap("write storage mount marker", written.error()));
  }
  files.add(mountDir->pathOf(kMountMarkerName), std::string(kMountMarkerName));
  // Comes after the last file is placed, because a directory at 0550 takes no new entries from an
  // ordinary user. The marker becomes 0440 along with the objects.
  if (auto changed = mountDir->chmodTree(0550, 0440); !changed) return base::fail(changed.error());
  // Taken again now that the marker is in the list: two objects give three ledger entries, and
  // idempotentAnswer subtracts one to get back to two.
  record.files = files.absolute;
  (*ledger)[request.mount_id] = std::move(record);
  if (auto saved = saveStorageMountLedger(settings.statePath, *ledger); !saved) return base::fail(saved.error());
  // Set only after the ledger is saved; files kept without an entry could not be found by a later
  // unmount.
  files.kept = true;
  return madeAnswer(request, *source);
}

base::Result<std::string> unprojectStorageMount(const base::ContextPtr& ctx, const storageSettings& settings,
                                                const storageMountRequest& request) {
  auto lock = lockStorageMounts(ctx);
  if (!lock) return base::fail(lock.error());
  auto ledger = loadStorageMountLedger(settings.statePath);
  if (!ledger) return base::fail(ledger.error());
  auto recorded = ledger->find(request.mount_id);
  // An unknown id is a success, so an unmount can be repeated after its answer was lost.
  if (recorded == ledger->end()) return idempotentAnswer(request, {}, false);
  // The id alone is not enough: a stale request with another path or pool must not remove the
  // current projection.
  if (recorded->second.mount_path != request.mount_path || recorded->second.pool_id != request.pool_id) {
    return base::failf("storage unmount identity does not match the local ledger");
  }
  // Files go before the ledger entry. If the save fails, the entry remains and the unmount can be
  // repeated, while the opposite order could leave files that no entry names.
  if (auto removed = removeStorageMountRecord(recorded->second, settings); !removed) {
    return base::fail(removed.error());
  }
  // Erasing invalidates the iterator, so the removal above, which reads the record through it, has
  // to come first.
  ledger->erase(recorded);
  if (auto saved = saveStorageMountLedger(settings.statePath, *ledger); !saved) return base::fail(saved.error());
  return removedAnswer(request);
}

}  // namespace storage
