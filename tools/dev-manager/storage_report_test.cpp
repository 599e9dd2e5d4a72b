/*
 * Feeds hand-written payloads and answers to applyStorageResult and looks at the maps it leaves
 * behind. The cases cover a sync, a mount that is repeated and then removed, input that must
 * change nothing, and the limit on kept records. Each test starts from its own empty
 * serverStorage, and the times are fixed so that a kept time can be told from a new one.
 */
#include "dev-manager/storage_report.h"

#include <gtest/gtest.h>

namespace devmanager {
namespace {

const base::Time kAt{1767225600, 0, 0};
// 100 seconds after kAt, enough to show whether a record was rewritten.
const base::Time kLater{1767225700, 0, 0};

constexpr std::string_view kMountPayload =
    R"({"mount_id":"m1","pool_id":"docs","backend":"server-pool","mount_path":"/mnt/docs","mode":"read-only"})";
// Has no pool_id, so a pool in the record can only have come from the payload.
constexpr std::string_view kMountAnswer =
    R"({"driver":"https-sync","generated_at":"2026-01-01T00:00:00Z","mount_id":"m1","object_count":3,)"
    R"("path":"/mnt/docs","transport":"local-replica"})";

TEST(StorageReport, SyncRecordsTheReplicaOfThePool) {
  serverStorage storage;
  applyStorageResult(storage, "storage.sync", R"({"pool_id":"docs"})",
                     R"({"bytes":1048600,"generated_at":"2026-01-01T00:00:00Z","object_count":2,"pool_id":"docs",)"
                     R"("root_path":"/var/lib/ondrel-cluster/storage-pools/docs","transport":"manager-mtls"})",
                     kAt);
  // Stops the test here if the record is missing; the at() below would throw.
  ASSERT_EQ(storage.replicas.count("docs"), 1u);
  const storageReplica& replica = storage.replicas.at("docs");
  EXPECT_EQ(replica.objectCount, 2);
  EXPECT_EQ(replica.bytes, 1048600);
  EXPECT_EQ(replica.rootPath, "/var/lib/ondrel-cluster/storage-pools/docs");
  EXPECT_EQ(replica.generatedAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(replica.syncedAt.equal(kAt));
}

TEST(StorageReport, MountsComeAndGo) {
  serverStorage storage;
  applyStorageResult(storage, "storage.mount", kMountPayload, kMountAnswer, kAt);
  ASSERT_EQ(storage.mounts.count("m1"), 1u);
  EXPECT_EQ(storage.mounts.at("m1").poolId, "docs") << "the pool comes from the request";
  EXPECT_EQ(storage.mounts.at("m1").transport, "local-replica");

  // Repeating the mount changes nothing on the host, so the record keeps its
  // transport and time.
  applyStorageResult(storage, "storage.mount", kMountPayload,
                     R"({"driver":"https-sync","idempotent":true,"mount_id":"m1","object_count":3,"path":"/mnt/docs"})",
                     kLater);
  // The repeated answer has no transport, so rewriting the record would have left this field
  // empty.
  EXPECT_EQ(storage.mounts.at("m1").transport, "local-replica");
  EXPECT_TRUE(storage.mounts.at("m1").mountedAt.equal(kAt));

  applyStorageResult(storage, "storage.unmount", kMountPayload, R"({"mount_id":"m1","path":"/mnt/docs"})", kLater);
  EXPECT_TRUE(storage.mounts.empty());
}

TEST(StorageReport, OtherActionsAndOddAnswersChangeNothing) {
  serverStorage storage;
  // The answer would do for a sync, so the action alone keeps it out.
  applyStorageResult(storage, "system.inspect", "", R"({"pool_id":"docs"})", kAt);
  applyStorageResult(storage, "storage.sync", "", R"({"pool_id":7})", kAt);
  applyStorageResult(storage, "storage.sync", "", "not json", kAt);
  // Valid JSON, but without a pool id there is no key to store it under.
  applyStorageResult(storage, "storage.sync", "", R"({"object_count":1})", kAt);
  // The answer is a good one; the payload is an array instead of an object, and that drops the
  // whole operation.
  applyStorageResult(storage, "storage.mount", "[]", kMountAnswer, kAt);
  EXPECT_TRUE(storage.replicas.empty());
  EXPECT_TRUE(storage.mounts.empty());
}

TEST(StorageReport, RecordsAreBounded) {
  serverStorage storage;
  // The <= gives 257 syncs, one more than is kept. Counting from 1000 keeps the ids at four
  // digits, so their text order is their number order: p1000 is dropped and p1256 stays.
  for (size_t i = 0; i <= kStorageRecordsKept; ++i) {
    applyStorageResult(storage, "storage.sync", "", R"({"pool_id":"p)" + std::to_string(1000 + i) + "\"}", kAt);
  }
  EXPECT_EQ(storage.replicas.size(), kStorageRecordsKept);
  EXPECT_EQ(storage.replicas.count("p" + std::to_string(1000 + kStorageRecordsKept)), 1u) << "the newest is kept";
}

}  // namespace
}  // namespace devmanager
