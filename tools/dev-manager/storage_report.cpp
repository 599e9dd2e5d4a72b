/*
 * Folds the JSON answers of storage operations into the replica and mount maps of a serverStorage.
 * applyStorageResult has both texts parsed, then picks a handler by action. The sync and mount
 * handlers fill a fresh record first and store it only once its fields have been read and its id
 * is not empty, so a bad answer leaves the maps untouched. Room is made before each insert, which
 * keeps a map within kStorageRecordsKept.
 */
#include "dev-manager/storage_report.h"

#include "base/json.h"
#include "dev-manager/internal/first_failure.h"

namespace devmanager {
namespace {

namespace json = base::json;
using boost::json::object;

// Parses both texts and hands their objects to `apply`; anything that does
// not decode is dropped, as a console cannot act on it.
template <typename Apply>
void withObjects(std::string_view payloadJson, std::string_view resultJson, Apply apply) {
  // Empty text counts as an empty object, so an operation without a payload still reaches its
  // handler.
  auto payload = json::parse(payloadJson.empty() ? "{}" : payloadJson);
  auto result = json::parse(resultJson.empty() ? "{}" : resultJson);
  if (!payload || !result) return;
  auto payloadObject = json::asObject(*payload, "payload");
  auto resultObject = json::asObject(*result, "result");
  if (!payloadObject || !resultObject) return;
  apply(**payloadObject, **resultObject);
}

// Room for one more record under `key`: the oldest key goes when full.
template <typename Map>
void makeRoom(Map& records, const std::string& key) {
  // The map is ordered by key, so begin() is the smallest key: with p1000 to p1255 held, adding
  // p1256 drops p1000. A key already present is overwritten and needs no room.
  if (records.size() >= kStorageRecordsKept && !records.contains(key)) records.erase(records.begin());
}

void applySync(serverStorage& storage, const object& result, const base::Time& at) {
  storageReplica replica{.syncedAt = at};
  // A field missing from the answer keeps its default, while one of the wrong type rejects the
  // record. The pool id is the map key, so it must not be empty.
  if (!firstFailure({json::readString(result, "pool_id", replica.poolId),
                     json::readString(result, "root_path", replica.rootPath),
                     json::readInt64(result, "object_count", replica.objectCount),
                     json::readInt64(result, "bytes", replica.bytes),
                     json::readString(result, "generated_at", replica.generatedAt)}) ||
      replica.poolId.empty()) {
    return;
  }
  makeRoom(storage.replicas, replica.poolId);
  // std::move is only a cast here; the index reads poolId before the assignment empties it.
  storage.replicas[replica.poolId] = std::move(replica);
}

// The pool id is read from the payload and the other fields from the result.
void applyMount(serverStorage& storage, const object& payload, const object& result, const base::Time& at) {
  storageMount mount{.mountedAt = at};
  if (!firstFailure({json::readString(result, "mount_id", mount.mountId), json::readString(result, "path", mount.path),
                     json::readString(result, "transport", mount.transport),
                     json::readInt64(result, "object_count", mount.objectCount),
                     json::readString(payload, "pool_id", mount.poolId)}) ||
      mount.mountId.empty()) {
    return;
  }
  auto known = storage.mounts.find(mount.mountId);
  bool idempotent = false;
  (void)json::readBool(result, "idempotent", idempotent);
  // A repeated mount keeps the known record with its transport and time. If the mount is not known
  // yet, it is recorded even from an idempotent answer.
  if (idempotent && known != storage.mounts.end()) return;  // nothing changed on the host
  makeRoom(storage.mounts, mount.mountId);
  storage.mounts[mount.mountId] = std::move(mount);
}

void applyUnmount(serverStorage& storage, const object& result) {
  std::string mountId;
  // Erasing an id that is not in the map does nothing, so a repeated unmount is harmless.
  if (json::readString(result, "mount_id", mountId)) storage.mounts.erase(mountId);
}

}  // namespace

void applyStorageResult(serverStorage& storage, std::string_view action, std::string_view payloadJson,
                        std::string_view resultJson, const base::Time& at) {
  withObjects(payloadJson, resultJson, [&](const object& payload, const object& result) {
    if (action == "storage.sync") {
      applySync(storage, result, at);
    } else if (action == "storage.mount") {
      applyMount(storage, payload, result, at);
    } else if (action == "storage.unmount") {
      applyUnmount(storage, result);
    }
  });
}

}  // namespace devmanager
