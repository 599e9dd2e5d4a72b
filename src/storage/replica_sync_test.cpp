// Replica sync: a verified replica built in staging and swapped in with two
// renames; every failure leaves the live replica as it was and no staging
// directory; planted links are removed, never followed.
#include "storage/replica_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/logger.h"
#include "storage/replica_lock.h"
#include "storage/testing/fake_manager.h"

namespace storage {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::fakeManager;
using testing::fakeObject;
using testing::testGateway;

// The cast to unsigned char is needed because toupper is undefined for negative char values.
// Digits pass through unchanged, so "a1f" becomes "A1F", the same digest value in another
// spelling.
std::string upperHex(std::string hex) {
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// Each test gets its own temporary directory, fake Manager and settings, and drives the code
// through sync(). The node root is only named here, not created: the first successful sync makes
// it, and the request checks at the end rely on it being absent until then.
class ReplicaSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.storageNode = true;
    settings_.nodeRoot = root();
    // o1 is 3 MiB (3145728 bytes) and o2 is 4 bytes. Tests that call setPool for "p1" again
    // replace this list; the others depend on these two objects.
    manager_.setPool("p1", {{"o1", "a/one.bin", testing::patterned(3 << 20, 1)}, {"o2", "two.txt", "two\n"}});
  }

  std::string root() const { return tmp_.file("pools"); }
  std::string work() const { return root() + "/.ondrel+sync"; }
  // The working directory between syncs: its marker and nothing else.
  std::vector<std::string> idleWork() const { return {".ondrel-replica-work"}; }
  // Expected listing of the node root once a sync has run. The vectors are compared in order, so
  // pools must be passed in sorted order. Putting the working directory first holds even beside
  // names such as ".sync-p1-1", since 'o' sorts before 's'.
  std::vector<std::string> rootWith(std::vector<std::string> pools) const {
    pools.insert(pools.begin(), ".ondrel+sync");
    return pools;
  }
  // Paths inside pool p1 only: live() gives R/p1 and live("objects") gives R/p1/objects. The slash
  // is left out for an empty name so that live() equals the root_path in the sync answer.
  std::string live(std::string_view name = "") const { return root() + "/p1" + (name.empty() ? "" : "/") + std::string(name); }

  // Reads settings_ and asks the Manager for its access at the time of the call, so a test may
  // change either between two syncs.
  base::Result<std::string> sync(std::string_view payload = R"({"pool_id":"p1"})") {
    return syncStorageReplica(testing::testContext(), settings_, manager_.access(), payload);
  }

  // What a reader of the live replica sees.
  std::map<std::string, std::string> snapshot() const {
    // Maps full paths to contents, and is empty when there is no live replica. Because the keys
    // are full paths, two equal snapshots also prove that the replica is back at R/p1. Modes and
    // empty directories are not compared.
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(live())) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(live())) {
      if (entry.is_regular_file()) files[entry.path().string()] = testsupport::readFile(entry.path().string());
    }
    return files;
  }

  testsupport::TempDir tmp_;
  fakeManager manager_;
  storageSettings settings_;
};

TEST_F(ReplicaSyncTest, BuildsAVerifiedReplicaFromTheGatewayAndTheManager) {
  testGateway gateway(tmp_.file("gw"));
  gateway.put("p1", "o1", testing::patterned(3 << 20, 1));  // o2 only the Manager has
  manager_.setEndpoints({gateway.baseURL()});

  auto answer = sync();
  ASSERT_TRUE(answer) << answer.error().message();
  // The total is 3145728 + 4 = 3145732 bytes. The transport reads "manager-mtls" although o1 came
  // from the gateway, so the field does not tell where each object was fetched. Doubled braces are
  // fmt's escape for literal ones.
  EXPECT_EQ(*answer, fmt::format(R"({{"bytes":{},"generated_at":"{}","object_count":2,"pool_id":"p1",)"
                                 R"("root_path":"{}","transport":"manager-mtls"}})",
                                 (3 << 20) + 4, fakeManager::generatedAt(), live()));
  EXPECT_EQ(testsupport::listDir(root()), rootWith({"p1"}));
  EXPECT_EQ(testsupport::listDir(work()), idleWork());
  EXPECT_EQ(testsupport::listDir(live("objects")), (std::vector<std::string>{"o1.blob", "o2.blob"}));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 3 MiB strings, which EXPECT_EQ
  // would do.
  EXPECT_TRUE(testsupport::readFile(live("objects/o1.blob")) == testing::patterned(3 << 20, 1));
  EXPECT_EQ(testsupport::readFile(live("objects/o2.blob")), "two\n");
  // Blobs are read-only even for their owner, while the manifest stays writable by its owner.
  // Neither is open to other users.
  EXPECT_EQ(testing::modeOf(live("objects/o1.blob")), 0440u);
  EXPECT_EQ(testing::modeOf(live("manifest.json")), 0640u);
  EXPECT_EQ(testing::modeOf(live("objects")), 0750u);
  // The two checks together show the order of sources: an object the gateway has is not asked of
  // the Manager, and one it lacks falls back to the Manager.
  EXPECT_FALSE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/replica-objects/o1/"));
  EXPECT_TRUE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/replica-objects/o2/content"));

  auto loaded = loadLocalStorageReplica(root(), "p1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->objects.size(), 2u);
  // Loading and encoding again must give the same bytes, so the stored manifest is exactly what
  // encodeStorageManifest produces, with pool_id first and not in the alphabetical order of the
  // sync answer.
  EXPECT_EQ(testsupport::readFile(live("manifest.json")), encodeStorageManifest(*loaded));
  EXPECT_THAT(testsupport::readFile(live("manifest.json")), StartsWith(R"({"pool_id":"p1","generated_at":")"));

  // A later sync replaces the replica whole.
  manager_.setPool("p1", {{"o3", "three", "3"}});
  ASSERT_TRUE(sync());
  EXPECT_EQ(testsupport::listDir(root()), rootWith({"p1"}));
  EXPECT_EQ(testsupport::listDir(work()), idleWork());
  // o1 and o2 are gone because the whole directory is swapped. Objects are not merged into the old
  // replica.
  EXPECT_EQ(testsupport::listDir(live("objects")), std::vector<std::string>{"o3.blob"});
}

// A manifest without objects is a valid state of a pool, not an error. The objects directory and
// manifest.json must still be made, so that the replica can be loaded like any other.
TEST_F(ReplicaSyncTest, AnEmptyManifestMakesAnEmptyReplica) {
  manager_.setPool("p1", {});
  auto answer = sync();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_THAT(*answer, HasSubstr(R"("bytes":0,)"));
  EXPECT_THAT(*answer, HasSubstr(R"("object_count":0,)"));
  EXPECT_TRUE(testsupport::listDir(live("objects")).empty());
  EXPECT_TRUE(std::filesystem::exists(live("manifest.json")));
}

TEST_F(ReplicaSyncTest, AFailedSyncLeavesTheLiveReplicaAndNoStaging) {
  // One good sync serves all the cases below. Since each failure must leave the replica untouched,
  // the same snapshot is valid for every case in turn.
  ASSERT_TRUE(sync());
  auto before = snapshot();
  std::string small = "small";
  struct failureCase {
    std::string name;
    std::vector<fakeObject> objects;
    std::string message;
  };
  // Each case breaks one thing. "other" has five bytes like "small", so the size agrees and only
  // the digest can fail. The upper-case case has the right digest value and is still refused, so
  // digests are compared as exact lower-case text. The size case declares 6 bytes for a body of 5.
  // The bad id follows a good one, so checking only the first entry would not be enough.
  std::vector<failureCase> cases = {
      {"digest mismatch", {{"o1", "x", small, "sha256:" + testing::sha256Of("other")}},
       R"(storage replica object "o1" digest mismatch)"},
      {"upper-case digest", {{"o1", "x", small, "sha256:" + upperHex(testing::sha256Of(small))}},
       R"(storage replica object "o1" digest mismatch)"},
      {"size mismatch", {{"o1", "x", small, std::nullopt, 6}}, R"(storage replica object "o1" size mismatch: got 5, expected 6)"},
      {"invalid object id after a good one", {{"o1", "x", small}, {"o 2", "y", small}},
       R"(storage manifest contains an invalid object id "o 2")"},
      {"object missing everywhere", {{"o9", "x", small}},
       R"(Manager returned storage object status 404: {"error":"storage object was not found"})"},
  };
  // Gives the Manager's 404 a known body, because the sync error is expected to carry both the
  // status and that body.
  manager_.overrideReply("/api/v1/infrastructure/storage-pools/p1/replica-objects/o9/content",
                         {404, {}, R"({"error":"storage object was not found"})", {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.setPool("p1", c.objects);
    auto answer = sync();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.message);
    // Three places can show damage from a failed sync: the bytes of the live replica, stray
    // entries beside the pools, and staging left in the working directory.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(testsupport::listDir(root()), rootWith({"p1"}));
    EXPECT_EQ(testsupport::listDir(work()), idleWork());
  }
}

// The sync must fail here even though the Manager holds both objects, unlike an object that the
// storage node lacks or serves damaged, which is fetched from the Manager instead.
TEST_F(ReplicaSyncTest, AConnectionCutMidObjectLeavesTheLiveReplica) {
  ASSERT_TRUE(sync());
  auto before = snapshot();
  testsupport::HttpsServer stalling({}, [](const testsupport::HttpRequest&) {
    return testsupport::HttpReply{200, {}, std::string(1 << 20, 's'), 64 * 1024};
  });
  manager_.setEndpoints({stalling.url("")});
  // Watches the node root for a partly written object file and stops the server once it holds
  // bytes, so the cut falls inside a transfer and not before it. After 3000 rounds of 10 ms, about
  // 30 seconds, it stops the server anyway so that the sync cannot wait on it forever. The thread
  // is declared after the server and is therefore joined before the server is destroyed.
  std::jthread cutter([&] {
    for (int i = 0; i < 3000; ++i) {
      std::error_code ec;  // entries come and go while the transfer runs
      for (auto it = std::filesystem::recursive_directory_iterator(root(), ec); !ec && it != decltype(it)(); it.increment(ec)) {
        // On failure file_size returns the largest unsigned value, which is above 0, so ec has to
        // be tested after it. Otherwise a file that vanished during the scan would count as one
        // with data.
        if (it->path().filename().string().starts_with(".ondrel-storage-object-") && it->file_size(ec) > 0 && !ec) {
          stalling.stop();
          return;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    stalling.stop();
  });
  auto answer = sync();
  cutter.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(testsupport::listDir(root()), rootWith({"p1"}));
  EXPECT_EQ(testsupport::listDir(work()), idleWork());
}

TEST_F(ReplicaSyncTest, AnInterruptedActivationIsRecoverable) {
  ASSERT_TRUE(sync());
  auto before = snapshot();
  // As if the agent died between the two renames: only the previous replica is left.
  std::filesystem::rename(live(), work() + "/previous-p1");
  // With the manifest request failing, this sync cannot build a new replica. If p1 is live again
  // afterwards, recovery put it back, and did so before the Manager was asked.
  manager_.overrideReply("/api/v1/infrastructure/storage-pools/p1/replica-manifest", {500, {}, "busy", {}});
  auto answer = sync();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Manager returned storage manifest status 500: busy");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(testsupport::listDir(root()), rootWith({"p1"}));
  EXPECT_EQ(testsupport::listDir(work()), idleWork());
}

TEST_F(ReplicaSyncTest, StagingKilledSyncsLeftGoesWithTheNextSyncOfAnyPool) {
  ASSERT_TRUE(sync());
  // Syncs killed while downloading, of this pool and of one never synced again.
  for (std::string name : {"staging-p1-1700000000000000000", "staging-p2-17"}) {
    std::filesystem::create_directories(work() + "/" + name + "/objects");
    testsupport::writeFile(work() + "/" + name + "/objects/o1.blob", "partial");
  }
  // The sync fails at the manifest, so the staging directories can only have been removed by the
  // recovery step before it. That step covers p2 as well, although only p1 is being synced.
  manager_.overrideReply("/api/v1/infrastructure/storage-pools/p1/replica-manifest", {500, {}, "busy", {}});
  ASSERT_FALSE(sync());
  EXPECT_EQ(testsupport::listDir(work()), idleWork());
  EXPECT_EQ(testsupport::listDir(root()), rootWith({"p1"}));
}

TEST_F(ReplicaSyncTest, AFailedSecondRenameKeepsThePreviousReplica) {
  ASSERT_TRUE(sync());
  auto before = snapshot();
  // A gateway request between the renames recreates R/P/objects.
  settings_.betweenActivationRenames = [this] {
    std::filesystem::create_directories(live("objects"));
    testsupport::writeFile(live("objects/stray.blob"), "stray");
  };
  auto answer = sync();
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), StartsWith("activate storage replica: rename "));
  // The staging directory is gone, but previous-p1 stays because it is now the only complete copy
  // of the replica. Removing it while cleaning up after the failure would lose the data.
  EXPECT_EQ(testsupport::listDir(work()), (std::vector<std::string>{".ondrel-replica-work", "previous-p1"}));
  EXPECT_EQ(testsupport::readFile(work() + "/previous-p1/manifest.json"), before[live("manifest.json")]);

  settings_.betweenActivationRenames = nullptr;
  // This sync has to get past both the stray R/p1 and the kept previous-p1. The equal snapshot
  // shows that stray.blob did not survive into the new replica.
  ASSERT_TRUE(sync());
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(testsupport::listDir(root()), rootWith({"p1"}));
  EXPECT_EQ(testsupport::listDir(work()), idleWork());
}

// The names follow the older layout, P.previous and .sync-P-N, in which leftovers lay beside the
// pools. A name alone must therefore not be enough to delete or move a directory.
TEST_F(ReplicaSyncTest, PoolsNamedLikeWorkingDirectoriesKeepTheirData) {
  // Two such pools hold gateway uploads (no manifest), two are replicas.
  testGateway gateway(root());
  gateway.put("p1.previous", "o7", "7");
  gateway.put(".sync-p1-1", "o8", "8");
  for (std::string pool : {"p2.previous", ".sync-p2-2"}) {
    // The object's content is the pool's own name, so the reads below also show that no directory
    // was swapped for another. The manifests name "p2.previous" and ".sync-p2-2" themselves, not
    // p2.
    manager_.setPool(pool, {{"o9", "nine", pool}});
    ASSERT_TRUE(sync(R"({"pool_id":")" + pool + R"("})"));
  }
  manager_.setPool("p2", {{"o1", "one", "1"}});
  // Each pool synced twice, so that each sync also replaces a live replica.
  for (std::string pool : {"p1", "p2", "p1", "p2"}) ASSERT_TRUE(sync(R"({"pool_id":")" + pool + R"("})"));

  EXPECT_EQ(testsupport::readFile(root() + "/p1.previous/objects/o7.blob"), "7");
  EXPECT_EQ(testsupport::readFile(root() + "/.sync-p1-1/objects/o8.blob"), "8");
  EXPECT_EQ(testsupport::readFile(root() + "/p2.previous/objects/o9.blob"), "p2.previous");
  EXPECT_EQ(testsupport::readFile(root() + "/.sync-p2-2/objects/o9.blob"), ".sync-p2-2");
  EXPECT_EQ(testsupport::listDir(root()), rootWith({".sync-p1-1", ".sync-p2-2", "p1", "p1.previous", "p2", "p2.previous"}));
}

TEST_F(ReplicaSyncTest, OldLayoutLeftoversGoOnlyWhenProvablyOurs) {
  // What agents before the working directory left beside the pools.
  manager_.setPool("p2", {{"o1", "one", "1"}});
  manager_.setPool("p3", {{"o1", "one", "3"}});
  for (std::string pool : {"p2", "p3"}) ASSERT_TRUE(sync(R"({"pool_id":")" + pool + R"("})"));
  // Without the working directory the node looks as it does just after an upgrade, so the one-time
  // cleanup of the old layout runs again in the next sync.
  std::filesystem::remove_all(work());
  // An interrupted activation of p2 (no live replica), a finished one of p3.
  std::filesystem::rename(root() + "/p2", root() + "/p2.previous");
  // The live p3 stays in place, which makes this copy surplus. For p2 above, the previous replica
  // is the only one left and has to be restored.
  std::filesystem::copy(root() + "/p3", root() + "/p3.previous", std::filesystem::copy_options::recursive);
  // A staging killed after its manifest, and one killed before it.
  std::filesystem::copy(root() + "/p3", root() + "/.sync-p3-17", std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(root() + "/.sync-p3-18/objects");
  // A staging whose manifest names another pool than its name.
  std::filesystem::copy(root() + "/p3", root() + "/.sync-p4-19", std::filesystem::copy_options::recursive);

  ASSERT_TRUE(sync());
  // p2.previous is back as p2, while p3.previous and .sync-p3-17 are removed because their
  // manifests name p3, as their directory names do. .sync-p3-18 has no manifest and .sync-p4-19
  // holds one for p3, so neither is proven to be a leftover and both stay.
  EXPECT_EQ(testsupport::listDir(root()), rootWith({".sync-p3-18", ".sync-p4-19", "p1", "p2", "p3"}));
  EXPECT_EQ(testsupport::readFile(root() + "/p2/objects/o1.blob"), "1");
  EXPECT_EQ(testsupport::listDir(work()), idleWork());
}

TEST_F(ReplicaSyncTest, AWorkingDirectoryTheAgentDidNotMakeIsNotUsed) {
  std::filesystem::create_directories(work());
  testsupport::writeFile(work() + "/theirs", "theirs");
  // The refusal has to come before any change: the foreign file is still there afterwards, no
  // marker was added, and no replica was built.
  auto answer = sync();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            fmt::format("recover storage replica work: {} holds entries but no .ondrel-replica-work marker; it is "
                        "not the agent's to use",
                        work()));
  EXPECT_EQ(testsupport::listDir(work()), std::vector<std::string>{"theirs"});
  EXPECT_FALSE(std::filesystem::exists(live()));

  // An empty one, as a make killed before its marker leaves, is taken over.
  std::filesystem::remove(work() + "/theirs");
  ASSERT_TRUE(sync());
  EXPECT_EQ(testsupport::listDir(work()), idleWork());
}

TEST_F(ReplicaSyncTest, DamagedBytesFromAStorageNodeAreFetchedFromTheManager) {
  std::vector<std::string> lines;
  base::log::setSink([&](std::string_view line) { lines.emplace_back(line); });
  testGateway gateway(tmp_.file("gw"));
  // o1 on the gateway differs from its manifest entry, while o2 is intact. Only o1 should be
  // fetched again from the Manager.
  gateway.put("p1", "o1", "damaged");
  gateway.put("p1", "o2", "two\n");
  manager_.setEndpoints({gateway.baseURL()});

  auto answer = sync();
  // The sink writes to a local vector, so it is taken out before the first assertion that could
  // leave the test early. This also limits the captured lines to this one sync.
  base::log::setSink({});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(testsupport::readFile(live("objects/o1.blob")) == testing::patterned(3 << 20, 1));
  EXPECT_TRUE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/replica-objects/o1/content"));
  EXPECT_FALSE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/replica-objects/o2/content"));
  // Exactly one line: the intact o2 must not cause a warning, and falling back for o1 must not log
  // twice.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN"));
  EXPECT_THAT(lines[0], HasSubstr("storage node served an object that fails its manifest check"));
  EXPECT_THAT(lines[0], HasSubstr("node=" + gateway.baseURL()));
  EXPECT_THAT(lines[0], HasSubstr("object=o1"));

  // The Manager's bytes are checked too, and fail the sync when damaged.
  manager_.setPool("p1", {{"o1", "a/one.bin", "also damaged", "sha256:" + testing::sha256Of("intact")}});
  // The gateway still serves its damaged o1, so the sync turns to the Manager, whose bytes do not
  // match the digest of "intact" either. With no further source, the mismatch becomes the result
  // of the sync.
  auto damaged = sync();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), R"(storage replica object "o1" digest mismatch)");
}

TEST_F(ReplicaSyncTest, PlantedLinksAreRemovedNeverFollowed) {
  std::string outside = tmp_.file("outside");
  std::filesystem::create_directories(outside);
  testsupport::writeFile(outside + "/keep.blob", "keep");
  // A live replica whose objects directory is a link, and a previous one
  // that is a link itself.
  std::filesystem::create_directories(live());
  std::filesystem::create_directory_symlink(outside, live("objects"));
  std::filesystem::create_directory_symlink(outside, root() + "/p1.previous");
  // The working directory, or an entry in it, as a link.
  std::filesystem::create_directory_symlink(outside, work());
  // A linked working directory is refused outright, not removed, unlike the linked entries inside
  // it that are planted below.
  auto linked = sync();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "recover storage replica work: " + work() + ": not a directory or a symbolic link");
  // Removes the link itself and not its target, so that a real directory can take its place. The
  // marker written next makes the agent accept that directory although it holds other entries.
  std::filesystem::remove(work());
  std::filesystem::create_directories(work());
  testsupport::writeFile(work() + "/.ondrel-replica-work", "marker");
  std::filesystem::create_directory_symlink(outside, work() + "/staging-p1-1");
  std::filesystem::create_directory_symlink(outside, work() + "/previous-p1");

  ASSERT_TRUE(sync());
  EXPECT_EQ(testsupport::readFile(outside + "/keep.blob"), "keep");
  // The outside directory was the target of every planted link. An unchanged listing shows that
  // nothing was deleted through a link and that no object was written through the linked objects
  // directory.
  EXPECT_EQ(testsupport::listDir(outside), std::vector<std::string>{"keep.blob"});
  EXPECT_FALSE(std::filesystem::is_symlink(live("objects")));
  // A link under a pool's name is no leftover of ours.
  EXPECT_EQ(testsupport::listDir(root()), rootWith({"p1", "p1.previous"}));
  EXPECT_EQ(testsupport::listDir(work()), idleWork());

  // A node root reached through a link is the operator's choice and works.
  std::filesystem::create_directory_symlink(root(), tmp_.file("linked-root"));
  settings_.nodeRoot = tmp_.file("linked-root");
  EXPECT_TRUE(sync());
}

TEST_F(ReplicaSyncTest, RequestsAreCheckedBeforeAnythingHappens) {
  struct requestCase {
    std::string name;
    bool storageNode;
    // Empty stands for the fixture's valid root, not for an empty nodeRoot, so a case fills this
    // in only when the root is what it tests.
    std::string root;
    std::string payload;
    std::string message;
  };
  std::vector<requestCase> cases = {
      {"storage off", false, "", R"({"pool_id":"p1"})", "storage node capability is disabled"},
      {"no payload", true, "", "", "storage sync payload is invalid"},
      {"not JSON", true, "", "nope", "storage sync payload is invalid"},
      {"pool of the wrong type", true, "", R"({"pool_id":7})", "storage sync payload is invalid"},
      {"blank pool", true, "", R"({"pool_id":"  "})", "storage sync pool_id is invalid"},
      {"pool with a slash", true, "", R"({"pool_id":"a/b"})", "storage sync pool_id is invalid"},
      {"pool ..", true, "", R"({"pool_id":".."})", "storage sync pool_id is invalid"},
      {"relative root", true, "pools", R"({"pool_id":"p1"})", "storage node root must be an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.storageNode = c.storageNode;
    settings_.nodeRoot = c.root.empty() ? root() : c.root;
    auto answer = sync(c.payload);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.message);
  }
  // Every request was refused before the Manager was contacted and before the node root was
  // created.
  EXPECT_TRUE(manager_.targets().empty());
  EXPECT_FALSE(std::filesystem::exists(root()));
}

TEST_F(ReplicaSyncTest, ASyncWaitingForTheLockEndsWithItsContext) {
  // The lock is held until the test ends, so the sync below can finish only through its 300 ms
  // deadline. The empty list of Manager requests shows that the lock is taken before the manifest
  // is fetched.
  auto held = lockStorageReplicas(testing::testContext());
  ASSERT_TRUE(held);
  auto ctx = base::Context::withTimeout(base::Context::background(), 300ms);
  auto answer = syncStorageReplica(ctx, settings_, manager_.access(), R"({"pool_id":"p1"})");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(base::isDeadlineExceeded(answer.error()));
  EXPECT_TRUE(manager_.targets().empty());
}

TEST_F(ReplicaSyncTest, LoadingALocalReplicaChecksIt) {
  ASSERT_TRUE(sync());
  EXPECT_EQ(loadLocalStorageReplica("relative", "p1").error().message(), "storage node root is not configured");
  EXPECT_EQ(loadLocalStorageReplica(root(), "p/1").error().message(), "storage sync pool_id is invalid");
  // A pool without a replica gives a not-found error, which callers can tell apart from a replica
  // that exists but is broken.
  EXPECT_TRUE(base::isNotFound(loadLocalStorageReplica(root(), "p2").error()));

  struct manifestCase {
    std::string name;
    std::string content;
    std::string message;
  };
  // The invalid id comes second, so every entry has to be checked. The last case is well-formed
  // JSON padded with 3 MiB of spaces (3145728 bytes, above the limit of 2097152), so only its size
  // can make it fail.
  std::vector<manifestCase> cases = {
      {"other pool", R"({"pool_id":"p2","objects":[]})", "local storage replica manifest belongs to another pool"},
      {"invalid id", R"({"pool_id":"p1","objects":[{"id":"ok"},{"id":"../x"}]})",
       R"(local storage replica contains invalid object id "../x")"},
      {"over 2 MiB", R"({"pool_id":"p1","objects":[)" + std::string(3 << 20, ' ') + "]}",
       "decode local storage replica manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(live("manifest.json"));
    testsupport::writeFile(live("manifest.json"), c.content);
    auto loaded = loadLocalStorageReplica(root(), "p1");
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().message(), StartsWith(c.message));
  }

  // A manifest.json that is a link is not read through.
  std::filesystem::remove(live("manifest.json"));
  // The target is a valid manifest for p1, so the load can fail only because manifest.json is a
  // link. The old file had to be removed first, since create_symlink does not replace an existing
  // entry.
  testsupport::writeFile(tmp_.file("elsewhere.json"), R"({"pool_id":"p1","objects":[]})");
  std::filesystem::create_symlink(tmp_.file("elsewhere.json"), live("manifest.json"));
  EXPECT_FALSE(loadLocalStorageReplica(root(), "p1"));
}

}  // namespace
}  // namespace storage
