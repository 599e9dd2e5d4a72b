/*
 * Builds a small pool tree in a temporary directory and checks what storagePools serves from it:
 * manifests, object ids, file contents and gateway locations. The fixture puts ordinary files next
 * to dot files and a symlink, and the tests then ask for objects by pool and id and read the JSON
 * replies back. Expected digests and sizes are worked out from the files on disk, and the clock is
 * the fixed kNow, so times can be compared as literal text.
 */
#include "dev-manager/storage_pools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/json.h"
#include "storage/storagecap.h"
#include "dev-manager/test_clock.h"
#include "support/testsupport.h"

namespace devmanager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testclock::kNow;

// Must match the manifest's digest form exactly: the algorithm name, a colon, then the hash in
// hex.
std::string sha256Text(std::string_view data) { return "sha256:" + base::crypto::hexEncode(base::crypto::sha256(data)); }

class StoragePoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.file("storage-pools");
    // Creates the missing parents too, so p1 and p1/docs exist before the files below are written
    // into them.
    std::filesystem::create_directories(root_ + "/p1/docs/.cache");
    testsupport::writeFile(root_ + "/p1/readme.txt", "hello");
    testsupport::writeFile(root_ + "/p1/docs/guide one.md", "# guide\n");
    // A leading dot keeps a file out of the pool; the next file shows the same for a directory
    // with a dot, however plain the names inside it.
    testsupport::writeFile(root_ + "/p1/.partial", "skipped");
    testsupport::writeFile(root_ + "/p1/docs/.cache/x", "skipped");
    ::symlink("/etc/hostname", (root_ + "/p1/link").c_str());
  }

  // Each call starts with an empty digest cache, so a test that depends on remembered digests has
  // to keep one instance. The default gateways have neither endpoints nor a key.
  storagePools pools(storageGateways gateways = {}) { return storagePools(root_, std::move(gateways)); }

  testsupport::TempDir dir_;
  std::string root_;
};

TEST_F(StoragePoolsTest, ManifestListsRegularFilesWithDigests) {
  auto reply = pools().manifest("p1", kNow);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto value = base::json::parse(reply.body);
  ASSERT_TRUE(value && value->is_object());
  const auto& manifest = value->get_object();
  EXPECT_EQ(manifest.at("pool_id").as_string(), "p1");
  EXPECT_EQ(manifest.at("generated_at").as_string(), "2026-01-01T00:00:00Z");

  std::vector<std::string> names;
  for (const auto& item : manifest.at("objects").as_array()) {
    const auto& object = item.as_object();
    std::string name(object.at("name").as_string());
    names.push_back(name);
    std::string content = testsupport::readFile(root_ + "/p1/" + name);
    EXPECT_EQ(object.at("digest").as_string(), sha256Text(content)) << name;
    EXPECT_EQ(object.at("size_bytes").as_int64(), static_cast<int64_t>(content.size())) << name;
    EXPECT_EQ(object.at("id").as_string(), poolObjectId(name));
  }
  // Checks order and completeness at once: "docs/..." sorts before "readme.txt", and the dot files
  // and the symlink are absent.
  EXPECT_THAT(names, ElementsAre("docs/guide one.md", "readme.txt"));
}

TEST_F(StoragePoolsTest, ObjectIdsAreValidIdentifiers) {
  EXPECT_EQ(poolObjectId("readme.txt"), "readme.txt");
  // The slash and the space rule this name out as an identifier, so the id is derived: "o-" and 32
  // hex digits. It has to come out the same each time, because content() is later asked for the
  // object by it.
  std::string nested = poolObjectId("docs/guide one.md");
  EXPECT_THAT(nested, ::testing::MatchesRegex("o-[0-9a-f]{32}"));
  EXPECT_EQ(nested, poolObjectId("docs/guide one.md"));
  EXPECT_NE(nested, poolObjectId("docs/guide two.md"));
}

TEST_F(StoragePoolsTest, DigestFollowsAChangedFile) {
  // One instance serves both manifests, so the first fills the digest cache and the second has to
  // notice the change. The text grows from 5 to 12 bytes, so the size differs even if the
  // modification time does not.
  auto p = pools();
  ASSERT_THAT(p.manifest("p1", kNow).body, HasSubstr(sha256Text("hello")));
  testsupport::writeFile(root_ + "/p1/readme.txt", "hello, again");
  EXPECT_THAT(p.manifest("p1", kNow).body, HasSubstr(sha256Text("hello, again")));
}

TEST_F(StoragePoolsTest, ContentNamesTheFileOrFailsWithJSON) {
  auto p = pools();
  auto found = p.content("p1", poolObjectId("docs/guide one.md"));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.filePath, root_ + "/p1/docs/guide one.md");

  struct testCase {
    std::string pool, object;
    int status;
  };
  // The link and .partial exist on disk but are no objects, so they answer 404 like a missing name
  // or pool. The last two pool ids cannot name a pool directory and get 400 instead.
  for (const auto& c : std::vector<testCase>{{"p1", "missing", 404},
                                             {"p1", "link", 404},
                                             {"p1", ".partial", 404},
                                             {"p9", "readme.txt", 404},
                                             {"..", "readme.txt", 400},
                                             {"a/b", "readme.txt", 400}}) {
    auto reply = p.content(c.pool, c.object);
    EXPECT_EQ(reply.status, c.status) << c.pool << "/" << c.object;
    EXPECT_TRUE(reply.filePath.empty());
    EXPECT_THAT(reply.body, ::testing::StartsWith("{\"error\":"));
  }
}

TEST_F(StoragePoolsTest, LocationPointsAtGatewaysWithAVerifiableToken) {
  // The first endpoint ends in a slash and the key has spaces around it. The URLs below must still
  // have a single slash at the join, and the token must verify under the trimmed key.
  auto p = pools({.endpoints = {"http://127.0.0.1:18480/", "http://10.0.0.2:18480"}, .key = " gateway-key "});
  auto reply = p.location("p1", "readme.txt", kNow);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto value = base::json::parse(reply.body);
  const auto& location = value->get_object();
  std::vector<std::string> endpoints;
  for (const auto& e : location.at("endpoints").as_array()) endpoints.emplace_back(e.as_string());
  EXPECT_THAT(endpoints, ElementsAre("http://127.0.0.1:18480/v1/storage/p1/object/readme.txt",
                                     "http://10.0.0.2:18480/v1/storage/p1/object/readme.txt"));
  // The default token lifetime of 10 minutes, counted from kNow at 00:00:00.
  EXPECT_EQ(location.at("expires_at").as_string(), "2026-01-01T00:10:00Z");

  std::string token(location.at("token").as_string());
  auto claims = storagecap::Verify("gateway-key", token, "GET", "p1", "readme.txt", kNow);
  EXPECT_TRUE(claims) << claims.error().message();
  // The same token fails for another object and for another method, so it is bound to both.
  EXPECT_FALSE(storagecap::Verify("gateway-key", token, "GET", "p1", "other", kNow));
  EXPECT_FALSE(storagecap::Verify("gateway-key", token, "HEAD", "p1", "readme.txt", kNow));
}

TEST_F(StoragePoolsTest, LocationWithoutGatewaysIsNotFound) {
  EXPECT_EQ(pools().location("p1", "readme.txt", kNow).status, 404);
  // A key of spaces only counts as no key. The next case has endpoints and a key, so there the
  // missing object alone causes the 404.
  EXPECT_EQ(pools({.endpoints = {"http://127.0.0.1:1"}, .key = "  "}).location("p1", "readme.txt", kNow).status, 404);
  EXPECT_EQ(pools({.endpoints = {"http://127.0.0.1:1"}, .key = "k"}).location("p1", "missing", kNow).status, 404);
}

}  // namespace
}  // namespace devmanager
