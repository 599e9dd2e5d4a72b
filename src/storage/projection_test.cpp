// Mount projection: the three transports, the ledger and the markers, names
// that would escape the mount path, modes, unmount, and links planted in
// the mount path that must be neither followed nor changed.
#include "storage/projection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/fsx.h"
#include "storage/replica_sync.h"
#include "storage/testing/fake_manager.h"

namespace storage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::fakeManager;
using testing::fakeObject;

namespace fs = std::filesystem;

// Each test gets its own temporary tree, a fake Manager holding pool p1 with two objects, and
// settings that point at both. Operations go through run(), so payload decoding and validation are
// exercised together with the projection. Checks read the files, marker and ledger back from disk.
class ProjectionTest : public ::testing::Test {
 protected:
  // The node root is named but not created, so a test can tell from its absence that a projection
  // left it alone. storageNode must be true because syncStorageReplica refuses to run otherwise.
  // The spaces in " top.bin " are there to be trimmed: the file is expected at top.bin.
  void SetUp() override {
    fs::create_directories(mnt());
    settings_.storageNode = true;
    settings_.nodeRoot = tmp_.file("pools");
    settings_.statePath = tmp_.file("state/storage-mounts.json");
    // Puts the mount root inside the temporary tree, so the path validation accepts mnt() and
    // nothing is written to the host's real mount directories.
    settings_.managedMountRoots = {mnt()};
    manager_.setPool("p1", {{"o1", "docs/readme", "read me\n"}, {"o2", " top.bin ", testing::patterned(1 << 20, 2)}});
  }

  std::string mnt() const { return tmp_.file("mnt"); }
  std::string mountPath() const { return mnt() + "/m1"; }

  // An empty path stands for mountPath(), so most tests name just what differs. The values are
  // inserted without JSON escaping; a caller that passes a backslash sequence therefore writes a
  // JSON escape, which the decoder then expands.
  std::string payload(std::string_view backend = "", std::string_view path = "", std::string_view id = "m1") const {
    return fmt::format(R"({{"mount_id":"{}","pool_id":"p1","backend":"{}","mount_path":"{}","mode":"read-only"}})", id,
                       backend, path.empty() ? mountPath() : std::string(path));
  }

  // Takes the same entry point for each action, so the refusals tested below come from the real
  // order of checks: payload first, then identity and path, then the action itself.
  base::Result<std::string> run(std::string_view action, const std::string& payload) {
    operations::ServerOperationRequest request{"op-1", std::string(action), payload, false};
    return runStorageOperation(testing::testContext(), settings_, manager_.access(), request);
  }
  base::Result<std::string> mount(const std::string& payload) { return run("storage.mount", payload); }
  base::Result<std::string> unmount(const std::string& payload) { return run("storage.unmount", payload); }

  // The ASSERT leaves this helper and not the calling test, so a failed sync is reported here
  // while the test runs on.
  void syncReplica() {
    auto synced = syncStorageReplica(testing::testContext(), settings_, manager_.access(), R"({"pool_id":"p1"})");
    ASSERT_TRUE(synced) << synced.error().message();
  }

  // The exact text of a fresh projection's answer, compared byte for byte, so key order matters.
  // The count of 2 is that of the pool made in SetUp; tests with other pools can't use this
  // helper.
  std::string madeAnswer(std::string_view transport, std::string_view path = "", std::string_view id = "m1") const {
    return fmt::format(R"({{"driver":"https-sync","generated_at":"{}","mount_id":"{}","object_count":2,"path":"{}",)"
                       R"("transport":"{}"}})",
                       fakeManager::generatedAt(), id, path.empty() ? mountPath() : std::string(path), transport);
  }

  // Loads the file again on each call, so a check sees what was persisted and not a copy from
  // before the operation.
  storageMountLedger ledger() const { return loadStorageMountLedger(settings_.statePath).value(); }
  std::string marker(std::string_view path = "") const {
    return (path.empty() ? mountPath() : std::string(path)) + "/.ondrel-cluster-mount.json";
  }

  // Declared first and so destroyed last: the directory outlives the manager and the settings that
  // hold paths into it.
  testsupport::TempDir tmp_;
  fakeManager manager_;
  storageSettings settings_;
};

TEST_F(ProjectionTest, FromTheManagerWithModesMarkerAndLedger) {
  auto answer = mount(payload());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, madeAnswer("manager-mtls"));
  EXPECT_EQ(testsupport::readFile(mountPath() + "/docs/readme"), "read me\n");
  EXPECT_TRUE(testsupport::readFile(mountPath() + "/top.bin") == testing::patterned(1 << 20, 2));
  // Another backend uses the Manager's plain routes and never the node root.
  EXPECT_TRUE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/manifest"));
  EXPECT_TRUE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/objects/o1/content"));
  EXPECT_FALSE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/replica-"));
  // Projecting for another backend must not create the node root as a side effect, even though the
  // settings name one.
  EXPECT_FALSE(fs::exists(settings_.nodeRoot));

  // Directories lose their write bit and files become read-only, the marker included. The ledger
  // is the agent's own state, so it stays writable, but for its owner alone.
  EXPECT_EQ(testing::modeOf(mountPath()), 0550u);
  EXPECT_EQ(testing::modeOf(mountPath() + "/docs"), 0550u);
  EXPECT_EQ(testing::modeOf(mountPath() + "/docs/readme"), 0440u);
  EXPECT_EQ(testing::modeOf(marker()), 0440u);
  EXPECT_EQ(testing::modeOf(settings_.statePath), 0600u);
  EXPECT_EQ(testing::modeOf(tmp_.file("state")), 0750u);

  // The order is that of the manifest: o1 before o2. The comparison is on whole vectors, so a
  // change of order fails as well.
  std::vector<std::string> files = {mountPath() + "/docs/readme", mountPath() + "/top.bin"};
  auto recorded = decodeStorageMountRecord(testsupport::readFile(marker()));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->files, files);
  EXPECT_EQ(recorded->mount_id, "m1");
  EXPECT_EQ(recorded->driver, "https-sync");
  EXPECT_THAT(recorded->mounted_at, ::testing::EndsWith("Z"));
  EXPECT_TRUE(base::parseRFC3339(recorded->mounted_at));
  // The ledger lists the marker as the last file, while the record inside the marker lists just
  // the two projected files. Unmounting from the ledger thus covers the marker too.
  files.push_back(marker());
  EXPECT_EQ(ledger().at("m1").files, files);
}

TEST_F(ProjectionTest, ServerPoolProjectionsPreferTheLocalReplica) {
  // No replica yet: the Manager's replica routes.
  ASSERT_EQ(mount(payload("server-pool")).value_or(""), madeAnswer("manager-mtls"));
  EXPECT_TRUE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/replica-manifest"));
  EXPECT_FALSE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/manifest"));

  syncReplica();
  // Taken after the sync, whose own requests would otherwise count. An unchanged number after the
  // second mount proves that the manifest as well as the objects came from the local replica.
  size_t asked = manager_.targets().size();
  std::string second = mnt() + "/m2";
  ASSERT_EQ(mount(payload("server-pool", second, "m2")).value_or(""),
            madeAnswer("local-replica", second, "m2"));
  EXPECT_EQ(manager_.targets().size(), asked);
  EXPECT_EQ(testsupport::readFile(second + "/docs/readme"), "read me\n");

  // A replica missing an object and holding a damaged one: both downloaded.
  std::string objects = settings_.nodeRoot + "/p1/objects/";
  fs::remove(objects + "o1.blob");
  // Adds the write bit first, so that overwriting the blob does not depend on the mode the sync
  // gave it. The new content differs from the manifest in both size and digest: 7 bytes instead of
  // 1 MiB.
  fs::permissions(objects + "o2.blob", fs::perms::owner_write, fs::perm_options::add);
  testsupport::writeFile(objects + "o2.blob", "damaged");
  std::string third = mnt() + "/m3";
  // The answer is "mixed" although neither object can be taken from the replica, because its
  // manifest is still readable there.
  auto mixed = mount(payload("server-pool", third, "m3"));
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_THAT(*mixed, HasSubstr(R"("transport":"mixed")"));
  EXPECT_TRUE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/replica-objects/o1/content"));
  EXPECT_TRUE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/replica-objects/o2/content"));
  EXPECT_TRUE(testsupport::readFile(third + "/top.bin") == testing::patterned(1 << 20, 2));
}

// A repeat is recognised from the recorded state and not by looking at the files: top.bin is
// deleted in between and must stay missing, and the Manager must not be asked again.
TEST_F(ProjectionTest, AnIdenticalRepeatTouchesNothing) {
  ASSERT_TRUE(mount(payload()));
  // The projection left the directory at 0550, where an ordinary user can't delete an entry; the
  // added write bit makes the removal work.
  fs::permissions(mountPath(), fs::perms::owner_write, fs::perm_options::add);
  fs::remove(mountPath() + "/top.bin");
  size_t asked = manager_.targets().size();
  auto again = mount(payload());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, fmt::format(R"({{"driver":"https-sync","idempotent":true,"mount_id":"m1","object_count":2,)"
                                R"("path":"{}"}})",
                                mountPath()));
  EXPECT_FALSE(fs::exists(mountPath() + "/top.bin"));
  EXPECT_EQ(manager_.targets().size(), asked);
}

// One mount id has one ledger entry, so mounting m1 elsewhere has to clear the first place;
// otherwise its files would remain with no record that leads to them. The directory docs stays, as
// it does after an unmount.
TEST_F(ProjectionTest, MovingAMountIdRemovesTheOldProjectionFirst) {
  ASSERT_TRUE(mount(payload()));
  std::string moved = mnt() + "/moved";
  auto answer = mount(payload("", moved));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, madeAnswer("manager-mtls", moved));
  EXPECT_EQ(testsupport::listDir(mountPath()), std::vector<std::string>{"docs"});
  EXPECT_TRUE(testsupport::listDir(mountPath() + "/docs").empty());
  EXPECT_EQ(ledger().size(), 1u);
  EXPECT_EQ(ledger().at("m1").mount_path, moved);
}

// A marker that can't be read as this projection's counts as someone else's: broken JSON and an
// empty file are refused just like another mount id. Without a marker, foreign files do not block
// the mount, but they must survive it.
TEST_F(ProjectionTest, MarkersDecideOwnership) {
  struct ownerCase {
    std::string name;
    // nullopt means that no marker file is written, which is a different case from a marker with
    // no content.
    std::optional<std::string> marker;
    bool accepted;
  };
  std::vector<ownerCase> cases = {
      {"another projection", R"({"mount_id":"other"})", false},
      {"unreadable JSON", "{", false},
      {"empty marker", "", false},
      {"this projection", R"({"mount_id":"m1"})", true},
      {"no marker, other files", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch;
    // A ledger per case keeps the accepted mounts of m1 from being treated as a move of the
    // previous one, which would remove files from another case's directory.
    settings_.statePath = scratch.file("mounts.json");
    // The position in the vector names the directory, so the cases use mnt()/0 to mnt()/4 and do
    // not meet each other's markers.
    std::string path = mnt() + "/" + std::to_string(&c - cases.data());
    fs::create_directories(path);
    testsupport::writeFile(path + "/theirs.txt", "theirs");
    if (c.marker) testsupport::writeFile(marker(path), *c.marker);
    auto answer = mount(payload("", path));
    EXPECT_EQ(static_cast<bool>(answer), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(answer.error().message(), "storage mount path is already owned by another projection");
      // The refusal must come before any projected file is written, not after a clean-up.
      EXPECT_FALSE(fs::exists(path + "/top.bin"));
    }
    EXPECT_EQ(testsupport::readFile(path + "/theirs.txt"), "theirs");
  }
}

// A name is trimmed and cleaned before it is judged, so dots that stay inside are accepted:
// "a/b/.." becomes "a". What cleans to the mount path itself is refused like a climb out of it,
// because it names no file.
TEST_F(ProjectionTest, ObjectNamesStayInsideTheMountPath) {
  struct nameCase {
    std::string name;
    std::string result;  // the cleaned name, or the error
  };
  // "." and "./" differ on purpose: the first is refused as a name, the second cleans to "." and
  // is refused as an escape, as "a/.." is. The name with a NUL needs its explicit length of 3,
  // since a plain literal would end after "a".
  std::vector<nameCase> cases = {
      {"docs/readme", "docs/readme"},
      {"  a//b/./c  ", "a/b/c"},
      {"a/b/..", "a"},
      {"..\\x", "..\\x"},  // a backslash is an ordinary character here
      {"a\\..\\..\\b", "a\\..\\..\\b"},
      {"", "storage manifest contains an invalid object name"},
      {"   ", "storage manifest contains an invalid object name"},
      {".", "storage manifest contains an invalid object name"},
      {"/etc/x", "storage manifest contains an invalid object name"},
      {std::string("a\0b", 3), "storage manifest contains an invalid object name"},
      {"a\nb", "storage manifest contains an invalid object name"},
      {"a\x7f", "storage manifest contains an invalid object name"},
      {"..", "storage manifest object escapes the mount path"},
      {"../x", "storage manifest object escapes the mount path"},
      {"a/../..", "storage manifest object escapes the mount path"},
      {"a/..", "storage manifest object escapes the mount path"},
      {"./", "storage manifest object escapes the mount path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cleaned = safeProjectedName(c.name);
    EXPECT_EQ(cleaned ? *cleaned : cleaned.error().message(), c.result);
  }
  // Plain prefix comparison would fail two of these: "/mnt/ab" begins with the text "/mnt/a" but
  // is a sibling, and "/mnt/a/../b" begins with "/mnt/a/" but resolves to "/mnt/b".
  EXPECT_TRUE(ensureProjectedPath("/mnt/a", "/mnt/a/b"));
  EXPECT_FALSE(ensureProjectedPath("/mnt/a", "/mnt/ab"));
  EXPECT_FALSE(ensureProjectedPath("/mnt/a", "/mnt/a/../b"));
}

// In each case the first object is good and the second one is refused, so whatever was made for
// the first must be gone again: no a/b, no marker and no ledger entry.
TEST_F(ProjectionTest, AFailedProjectionRemovesWhatItMade) {
  struct failureCase {
    std::vector<fakeObject> objects;
    std::string message;
  };
  // "a/b" and "a//b" are duplicates since names are compared after cleaning. In the last id the
  // octal escape ends after three digits, so the bytes are "o", NUL and "2"; the quoted form
  // "\x00" followed by "2" reads as "\x002".
  std::vector<failureCase> cases = {
      {{{"o1", "a/b", "1"}, {"o2", "../x", "2"}}, "storage manifest object escapes the mount path"},
      {{{"o1", "a/b", "1"}, {"o2", "a//b", "2"}}, R"(storage manifest contains duplicate object "a/b")"},
      {{{"o1", "a/b", "1"}, {"o2", "c", "2", "sha256:" + testing::sha256Of("x")}},
       R"(storage replica object "o2" digest mismatch)"},
      {{{"o1", "a/b", "1"}, {std::string("o\0002", 3), "c", "2"}}, R"(storage manifest contains an invalid object id "o\x002")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    manager_.setPool("p1", c.objects);
    auto answer = mount(payload());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.message);
    EXPECT_FALSE(fs::exists(mountPath() + "/a/b"));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(ledger().empty());
  }
  // From mnt()/m1 the name "../x" would land here, beside the mount path.
  EXPECT_FALSE(fs::exists(mnt() + "/x"));

  // A projection that can't be recorded must not remain, because unmount finds its files through
  // the ledger. The pool is valid this time, so the state path is the sole reason for the failure.
  manager_.setPool("p1", {{"o1", "z", "1"}});
  settings_.statePath = "";
  EXPECT_EQ(mount(payload()).error().message(), "storage state path is not configured");
  EXPECT_FALSE(fs::exists(mountPath() + "/z"));
  EXPECT_FALSE(fs::exists(marker()));
}

// After the first unmount the ledger no longer knows m1, so a second one succeeds with
// "idempotent" and does not fail; a caller may repeat the request after losing the answer.
TEST_F(ProjectionTest, UnmountRemovesFilesAndMarkerAndKeepsDirectories) {
  ASSERT_TRUE(mount(payload()));
  auto answer = unmount(payload());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, fmt::format(R"({{"mount_id":"m1","path":"{}"}})", mountPath()));
  EXPECT_EQ(testsupport::listDir(mountPath()), std::vector<std::string>{"docs"});
  EXPECT_TRUE(testsupport::listDir(mountPath() + "/docs").empty());
  EXPECT_TRUE(ledger().empty());

  EXPECT_EQ(unmount(payload()).value_or(""),
            fmt::format(R"({{"idempotent":true,"mount_id":"m1","path":"{}"}})", mountPath()));
}

// Unmount deletes files, so the request must agree with the ledger and the marker must not
// contradict it. A refusal leaves the files and the ledger entry in place, so that the unmount can
// be tried again.
TEST_F(ProjectionTest, UnmountRefusesWhatTheLedgerDoesNotVouchFor) {
  ASSERT_TRUE(mount(payload()));
  std::string otherPool = payload();
  // Searching with the quotes included finds the JSON value alone and not the same letters within
  // a path. Both strings are 4 bytes long.
  otherPool.replace(otherPool.find("\"p1\""), 4, "\"p2\"");
  EXPECT_EQ(unmount(otherPool).error().message(), "storage unmount identity does not match the local ledger");

  // The directory and the marker are read-only after the mount; both need the write bit before the
  // test can rewrite the one and later delete it from the other.
  fs::permissions(mountPath(), fs::perms::owner_write, fs::perm_options::add);
  fs::permissions(marker(), fs::perms::owner_write, fs::perm_options::add);
  testsupport::writeFile(marker(), R"({"mount_id":"other"})");
  EXPECT_EQ(unmount(payload()).error().message(), "storage mount marker does not match the local ledger");
  EXPECT_TRUE(fs::exists(mountPath() + "/top.bin"));
  EXPECT_EQ(ledger().size(), 1u);

  // Without a marker the recorded files go anyway.
  fs::remove(marker());
  ASSERT_TRUE(unmount(payload()));
  EXPECT_FALSE(fs::exists(mountPath() + "/top.bin"));
}

TEST_F(ProjectionTest, PlantedLinksAreNeitherFollowedNorChanged) {
  std::string outside = tmp_.file("outside");
  fs::create_directories(outside);
  testsupport::writeFile(outside + "/secret", "secret", 0644);

  // A link in the mount path where a projected directory would go.
  fs::create_directories(mountPath());
  fs::create_directory_symlink(outside, mountPath() + "/docs");
  auto answer = mount(payload());
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), StartsWith("create projected object directory: "));
  // The directory docs was not taken to be the link's target: had it been followed, readme would
  // now lie in outside.
  EXPECT_EQ(testsupport::listDir(outside), std::vector<std::string>{"secret"});
  // Clears the way for the next mount, which has to create docs as a real directory.
  fs::remove(mountPath() + "/docs");

  // A link where a projected file goes is replaced by the file, its target kept.
  fs::create_symlink(outside + "/secret", mountPath() + "/top.bin");
  // A link among the mount's other entries keeps its target's mode.
  fs::create_symlink(outside + "/secret", mountPath() + "/escape");
  ASSERT_TRUE(mount(payload()));
  EXPECT_EQ(testsupport::readFile(outside + "/secret"), "secret");
  // The mode is checked as well as the content, since setting 0440 through either link would
  // change the target without touching its bytes.
  EXPECT_EQ(testing::modeOf(outside + "/secret"), 0644u);
  EXPECT_TRUE(fs::is_symlink(mountPath() + "/escape"));
  EXPECT_FALSE(fs::is_symlink(mountPath() + "/top.bin"));

  // Unmount removes files, never what a planted link points at.
  ASSERT_TRUE(unmount(payload()));
  EXPECT_TRUE(fs::exists(outside + "/secret"));

  // A mount path that passes through a link is refused.
  fs::create_directory_symlink(outside, mnt() + "/via");
  // The text of this path lies below the managed root, so it passes the payload check. The refusal
  // comes when the directories are opened, which is why the message differs from that of an
  // invalid path.
  auto through = mount(payload("", mnt() + "/via/m"));
  ASSERT_FALSE(through);
  EXPECT_THAT(through.error().message(), StartsWith("create storage mount path: "));
  EXPECT_EQ(testsupport::listDir(outside), std::vector<std::string>{"secret"});
}

TEST_F(ProjectionTest, RequestsAreValidatedBeforeAnythingHappens) {
  // Appends the field last. For a key that is already there the object holds it twice, and the
  // expected messages rely on the later value being the one that counts.
  auto withField = [&](std::string_view key, std::string_view value) {
    return fmt::format(R"({{"mount_id":"m1","pool_id":"p1","mount_path":"{}","mode":"read-only","{}":"{}"}})",
                       mountPath(), key, value);
  };
  struct requestCase {
    std::string action;
    std::string payload;
    std::string message;
  };
  // The order of checks shows in "storage.other": with an empty payload it fails on the payload,
  // and just a valid payload gets as far as the unsupported action. mnt() + "x" shares the root's
  // text without lying below it.
  std::vector<requestCase> cases = {
      {"storage.mount", "", "storage operation payload is invalid"},
      {"storage.mount", "[1]", "storage operation payload is invalid"},
      {"storage.mount", R"({"mount_id":7})", "storage operation payload is invalid"},
      {"storage.other", "", "storage operation payload is invalid"},
      {"storage.mount", withField("mount_id", " "), "storage operation payload contains an invalid mount identity or path"},
      {"storage.mount", withField("pool_id", ""), "storage operation payload contains an invalid mount identity or path"},
      {"storage.mount", payload("", "/srv/data"), "storage operation payload contains an invalid mount identity or path"},
      {"storage.mount", payload("", mnt() + "/../etc"), "storage operation payload contains an invalid mount identity or path"},
      {"storage.mount", payload("", mnt() + "x"), "storage operation payload contains an invalid mount identity or path"},
      {"storage.mount", payload("", "m1"), "storage operation payload contains an invalid mount identity or path"},
      {"storage.mount", withField("driver", "nfs"), R"(unsupported storage driver "nfs")"},
      {"storage.mount", withField("mode", "read-write"), "https-sync storage projections are read-only"},
      {"storage.other", payload(), R"(unsupported storage operation "storage.other")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto answer = run(c.action, c.payload);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.message);
  }
  // None of the refused requests may have reached the Manager.
  EXPECT_TRUE(manager_.targets().empty());

  // A path cleaned into the managed root is accepted.
  auto cleaned = mount(payload("", mnt() + "//m1/"));
  ASSERT_TRUE(cleaned) << cleaned.error().message();
  EXPECT_THAT(*cleaned, HasSubstr(fmt::format(R"("path":"{}")", mountPath())));
  // The mode is not checked on unmount.
  EXPECT_TRUE(run("storage.unmount", withField("mode", "anything")));
}

TEST_F(ProjectionTest, ControlCharactersNeverNameAHostObject) {
  // "..\0" reached the kernel as "..": the projection landed beside the
  // managed root, and the mode walk and unmount went there.
  fs::create_directories(tmp_.file("etc"));
  // Cut at the NUL, mnt()/.. is the temporary directory itself. These two files lie there with
  // mode 0644, so a mode walk that strayed would show on them.
  testsupport::writeFile(tmp_.file("etc/hosts"), "hosts", 0644);
  testsupport::writeFile(tmp_.file("keep"), "keep", 0644);
  // Replaces the value in place, so each key occurs once. The search for the closing quote starts
  // behind the opening one: for mount_id that is 8 letters plus 4 characters of punctuation after
  // the field's start.
  auto withField = [&](std::string_view key, std::string_view value) {
    std::string fields = fmt::format(R"("mount_id":"m1","pool_id":"p1","mount_path":"{}","mode":"read-only")", mountPath());
    size_t at = fields.find(fmt::format(R"("{}":")", key));
    size_t end = fields.find('"', at + key.size() + 4);
    fields.replace(at, end - at + 1, fmt::format(R"("{}":"{}")", key, value));
    return "{" + fields + "}";
  };
  std::vector<std::string> payloads = {
      withField("mount_path", mnt() + "/..\\u0000/etc"),
      withField("mount_path", mnt() + "/..\\u0000"),
      withField("mount_path", mnt() + "/m\\u00071"),
      withField("mount_id", "m\\u00001"),
      withField("mount_id", "m\\n1"),
      withField("pool_id", "p1\\u0000x"),
      withField("pool_id", "p\\u007f1"),
  };
  for (const auto& p : payloads) {
    SCOPED_TRACE(p);
    // Unmount must apply the same checks as mount, since it too changes modes and deletes files
    // below the path it is given.
    for (std::string_view action : {"storage.mount", "storage.unmount"}) {
      auto answer = run(action, p);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), "storage operation payload contains an invalid mount identity or path");
    }
  }
  EXPECT_EQ(testsupport::listDir(tmp_.file("etc")), std::vector<std::string>{"hosts"});
  EXPECT_EQ(testing::modeOf(tmp_.file("etc/hosts")), 0644u);
  EXPECT_EQ(testing::modeOf(tmp_.file("keep")), 0644u);
  EXPECT_TRUE(testsupport::listDir(mnt()).empty());
  EXPECT_TRUE(manager_.targets().empty());
}

// The root is shared by the mounts below it; a projection there would put its marker and its
// read-only mode on all of them.
TEST_F(ProjectionTest, AManagedRootIsNoMountPath) {
  auto answer = mount(payload("", mnt()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "storage operation payload contains an invalid mount identity or path");
  EXPECT_FALSE(fs::exists(marker(mnt())));
}

// Runs `check` in a child with a mount namespace of its own, where `mounts`
// are made first; nothing outside the child sees them. The child's exit
// code is the number of failed checks (77: no mount namespace here).
int inPrivateMountNamespace(const std::function<bool()>& mounts, const std::function<int()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // A new namespace starts as a copy whose mounts may still propagate to the original. Making
    // them private, recursively from "/", keeps the child's mounts to itself, and they vanish when
    // it exits.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (!mounts()) {
      std::perror("mount");
      ::_exit(100);
    }
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child leaves through _exit, which skips exit handlers and buffers inherited from the test
  // process. 100 means the mounts could not be made, and 101 that the child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// The mode option sets the new root directory to 0755, the value the mode checks later expect.
bool mountTmpfs(const std::string& at) { return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") == 0; }
// A bind mount keeps the device number of its source, so comparing device numbers would not tell
// the bound directory from the mount path around it.
bool bindMount(const std::string& from, const std::string& at) {
  return ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

TEST_F(ProjectionTest, TheModeWalkStaysOnTheMountPathsOwnMount) {
  // Another disk mounted inside the mount path, and a directory of this
  // filesystem bound there, keep their modes through a projection and its
  // removal.
  syncReplica();  // the child projects from the local replica, without the network
  std::string disk = mountPath() + "/backup";
  std::string bound = mountPath() + "/bound";
  std::string outside = tmp_.file("outside");
  fs::create_directories(disk);
  fs::create_directories(bound);
  fs::create_directories(outside + "/dir");
  // Set explicitly, because the umask may have narrowed the mode at creation.
  fs::permissions(outside + "/dir", fs::perms(0755));
  testsupport::writeFile(outside + "/data", "data", 0644);
  int failed = inPrivateMountNamespace([&] { return mountTmpfs(disk) && bindMount(outside, bound); }, [&] {
    // Written in the child, since the tmpfs is mounted nowhere else; in the parent this path is
    // the plain directory beneath.
    testsupport::writeFile(disk + "/data", "data", 0644);
    int failures = 0;
    // Test assertions made in the child would not reach the parent's results, so failures are
    // printed and counted, and the count becomes the exit code.
    auto expect = [&](bool ok, std::string_view what) {
      if (!ok) std::fprintf(stderr, "failed: %.*s\n", static_cast<int>(what.size()), what.data());
      failures += ok ? 0 : 1;
    };
    auto unchanged = [&](std::string_view when) {
      expect(testing::modeOf(disk) == 0755u, std::string("the other disk's root keeps 0755 ") + std::string(when));
      expect(testing::modeOf(disk + "/data") == 0644u, std::string("a file on the other disk keeps 0644 ") + std::string(when));
      expect(testing::modeOf(outside + "/dir") == 0755u, std::string("a bound directory keeps 0755 ") + std::string(when));
      expect(testing::modeOf(outside + "/data") == 0644u, std::string("a bound file keeps 0644 ") + std::string(when));
    };
    auto mounted = mount(payload("server-pool"));
    expect(mounted.has_value(), mounted ? "" : mounted.error().message());
    expect(testing::modeOf(mountPath()) == 0550u, "the mount path is 0550");
    expect(testing::modeOf(mountPath() + "/top.bin") == 0440u, "a projected file is 0440");
    unchanged("after mount");
    // Unmount is checked separately, because it has to make the directories writable again before
    // deleting and could change foreign modes at that point.
    expect(unmount(payload("server-pool")).has_value(), "unmount");
    unchanged("after unmount");
    expect(testsupport::readFile(disk + "/data") == "data", "a file on the other disk stays");

    // A mount path that is itself where a disk is mounted is refused whole.
    auto onDisk = mount(payload("server-pool", disk, "m2"));
    expect(!onDisk && onDisk.error().message() == "storage mount path " + base::quote(disk) +
                                                      " is where another filesystem is mounted",
           onDisk ? "a projection onto a mounted disk" : onDisk.error().message());
    unchanged("after a refused mount");
    return failures;
  });
  // Creating a mount namespace needs privileges that a test run may lack; that is a skip and not a
  // failure.
  if (failed == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(failed, 0);
}

TEST_F(ProjectionTest, AMarkerOverTwoMebibytesStillUnmounts) {
  // Many objects under a long mount path make a marker past 2 MiB.
  std::string longPath = mnt();
  // Each step adds 201 bytes, so 14 of them make 2,814. Times 800 recorded paths that is 2,251,200
  // bytes, above the 2,097,152 of 2 MiB, while each component stays under 255 bytes and the path
  // under 4,096.
  for (int i = 0; i < 14; ++i) longPath += "/" + std::string(200, static_cast<char>('a' + i));
  std::vector<fakeObject> objects;
  for (int i = 0; i < 800; ++i) objects.push_back({"o" + std::to_string(i), "f" + std::to_string(i), "x"});
  manager_.setPool("p1", objects);

  ASSERT_TRUE(mount(payload("", longPath)));
  ASSERT_GT(fs::file_size(marker(longPath)), size_t{2} << 20);
  // The repeat and the unmount both have to work with the full record; a read that stopped at 2
  // MiB would leave broken JSON and make the mount look like another projection's.
  auto again = mount(payload("", longPath));
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, HasSubstr(R"("idempotent":true)"));
  auto removed = unmount(payload("", longPath));
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(testsupport::listDir(longPath).empty());
  EXPECT_TRUE(ledger().empty());
}

TEST_F(ProjectionTest, NoMarkerIsWrittenPastWhatIsReadBack) {
  // Low enough that even the record of two files does not fit. The mount must then fail, since a
  // marker that can't be read back would block the later unmount.
  settings_.mountMarkerLimit = 200;
  auto answer = mount(payload());
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(),
              ::testing::MatchesRegex("write storage mount marker: a marker of [0-9]+ bytes for 2 files exceeds the "
                                      "200-byte limit"));
  EXPECT_TRUE(testsupport::listDir(mountPath()).size() <= 1u);  // at most the directory docs
  EXPECT_FALSE(fs::exists(mountPath() + "/top.bin"));
  EXPECT_TRUE(ledger().empty());

  // A marker past the limit is not read cut short as another projection's.
  testsupport::writeFile(marker(), R"({"mount_id":"m1","files":[)" + std::string(400, ' ') + "]}");
  answer = mount(payload());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "inspect storage mount marker: " + marker() + " exceeds the 200-byte limit");
}

// The path must already be clean here: "/mnt/" and "/mnt//a" are refused although they would clean
// to something else. The roots themselves fail too, as do parents such as
// "/var/lib/ondrel-cluster".
TEST(ValidManagedStoragePath, OnlyCleanPathsBelowTheManagedRoots) {
  for (const char* path : {"/mnt/a", "/mnt/a/b", "/var/lib/ondrel-cluster/mounts/x"}) {
    EXPECT_TRUE(validManagedStoragePath(path)) << path;
  }
  // The explicit lengths keep the NUL bytes in the strings: "/mnt/.." is 7 bytes, the NUL 1 and
  // "/etc" 4, so 12.
  for (const std::string& path : std::vector<std::string>{"", "/", "mnt/a", "/mntx", "/mnt/", "/mnt//a", "/mnt/../etc", "/srv/data",
                           "/var/lib/ondrel-cluster", "/mnt", "/var/lib/ondrel-cluster/mounts",
                           std::string("/mnt/..\0/etc", 12), std::string("/mnt/a\0", 7), "/mnt/a\nb", "/mnt/a\x7f"}) {
    EXPECT_FALSE(validManagedStoragePath(path)) << base::quote(path);
  }
}

}  // namespace
}  // namespace storage
