/*
 * Validates a storage operation's payload and routes it by action. A sync request goes straight to
 * replica sync with its raw payload; mount and unmount share one decoder and the same identity,
 * path and driver checks before projection takes over. The path check compares text alone and does
 * not look at the disk.
 */
#include "storage/operation.h"

#include "base/fsx.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "storage/projection.h"
#include "storage/replica_sync.h"

namespace storage {
namespace {

const std::vector<std::string>& defaultManagedRoots() {
  // Built once, on first use, from default settings. Roots configured at run time do not appear
  // here, so code that holds settings should pass its own roots.
  static const std::vector<std::string> roots = storageSettings{}.managedMountRoots;
  return roots;
}

base::Result<storageMountRequest> decodeMountRequest(std::string_view payload) {
  // Each decoding failure gives this one message, whatever field or syntax caused it.
  auto invalid = [] { return base::failf("storage operation payload is invalid"); };
  if (base::isBlank(payload)) return invalid();
  auto value = base::json::parse(payload);
  if (!value) return invalid();
  auto object = base::json::asObject(*value, "storage mount request");
  if (!object) return invalid();
  storageMountRequest request;
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"mount_id", &request.mount_id},
                             {"pool_id", &request.pool_id},
                             {"backend", &request.backend},
                             {"mount_path", &request.mount_path},
                             {"mode", &request.mode},
                             {"driver", &request.driver}}) {
    if (!base::json::readString(**object, key, *target)) return invalid();
    *target = std::string(base::trimSpace(*target));
  }
  // The path check refuses a path that is not in clean form, and projection compares mount paths
  // as plain strings, so the cleaning has to happen before both.
  request.mount_path = base::fsx::cleanPath(request.mount_path);
  return request;
}

// The mount id keys the ledger and the marker, the pool id names a replica
// directory and Manager paths.
bool validMountIdentity(std::string_view id) { return !id.empty() && !base::hasControlCharacter(id); }

}  // namespace

bool validManagedStoragePath(std::string_view path, const std::vector<std::string>& managedRoots) {
  if (path.empty() || path == "/" || !path.starts_with('/') || base::fsx::cleanPath(path) != path) return false;
  // A NUL would end the path where the kernel reads it ("/mnt/..\0/etc" is
  // "/mnt/.."); a root itself holds other directories and mounted disks.
  if (base::hasControlCharacter(path)) return false;
  for (const auto& root : managedRoots) {
    // What follows the root must begin with a slash, so a root has to be configured without a
    // trailing one. With root "/mnt/", the path "/mnt/a" leaves "a" and is refused.
    if (path.starts_with(root) && path.substr(root.size()).starts_with('/')) return true;
  }
  return false;
}

bool validManagedStoragePath(std::string_view path) { return validManagedStoragePath(path, defaultManagedRoots()); }

base::Result<std::string> runStorageOperation(const base::ContextPtr& ctx, const storageSettings& settings,
                                              const managerAccess& access,
                                              const operations::ServerOperationRequest& request) {
  if (request.action == "storage.sync") return syncStorageReplica(ctx, settings, access, request.payload);
  auto mount = decodeMountRequest(request.payload);
  if (!mount) return base::fail(mount.error());
  // Unmount passes the same checks as mount, so an id or path that could not have been mounted is
  // refused before the ledger is read.
  if (!validMountIdentity(mount->mount_id) || !validMountIdentity(mount->pool_id) ||
      !validManagedStoragePath(mount->mount_path, settings.managedMountRoots)) {
    return base::failf("storage operation payload contains an invalid mount identity or path");
  }
  // Filled in before the comparison, so the ledger, the marker and the answer name the driver even
  // if the request left it out.
  if (mount->driver.empty()) mount->driver = "https-sync";
  if (mount->driver != "https-sync") return base::failf("unsupported storage driver {}", base::quote(mount->driver));
  if (request.action == "storage.mount") {
    // An empty mode is refused as well. Unmount does not look at the mode.
    if (mount->mode != "read-only") return base::failf("https-sync storage projections are read-only");
    return projectStorageMount(ctx, settings, access, *mount);
  }
  if (request.action == "storage.unmount") return unprojectStorageMount(ctx, settings, *mount);
  // An unknown action gets here only with a valid payload; otherwise the payload's error is
  // returned first.
  return base::failf("unsupported storage operation {}", base::quote(request.action));
}

}  // namespace storage
