// Storage pools served by the dev Manager from its data directory, fetched
// the way the agent fetches them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/json.h"
#include "e2e/fixture.h"
#include "e2e/manager_client.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Lays out a pool below the Manager's data directory, enrolls a device and checks over HTTP that
// the manifest, the content routes and the location answer agree with the files on disk. The
// fixture writes the files before the test starts the Manager. The ids and names come from the
// manifest, so each listed object is fetched by its id and compared with the file of its name.
// Error replies go through the same get helper, with the expected status passed in.
class StorageTest : public EndToEndTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dataDir() + "/storage-pools/p1/nested");
    big_.resize(3 << 20);
    // The i / 251 term keeps 256-byte blocks from being equal: byte 0 is 0, while byte 256 is 1792
    // + 1, which is 1 as a char. A repeated or misplaced block therefore shows up.
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 7 + i / 251);
    testsupport::writeFile(dataDir() + "/storage-pools/p1/big.bin", big_);
    testsupport::writeFile(dataDir() + "/storage-pools/p1/nested/small.txt", "small\n");
    testsupport::writeFile(dir_.file("gateway.key"), "gateway-key\n", 0600);
  }

  // Returns the body even when the status is wrong, and an empty string when no reply came.
  // Neither stops the test by itself.
  std::string get(const transport::HttpClient& client, const enrolled& server, const std::string& path, int status = 200) {
    auto reply = tryGet(client, manager().managerURL() + "/api/v1/infrastructure/storage-pools/" + path,
                        credentials(server));
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply) return {};
    EXPECT_EQ(reply->status, status) << path << ": " << reply->body.substr(0, 200);
    return reply->body;
  }

  std::string big_;
};

TEST_F(StorageTest, ManifestAndContentsMatchTheFiles) {
  ASSERT_TRUE(startManager({"--storage-gateway-endpoint", "http://127.0.0.1:18480", "--storage-gateway-key-file",
                            dir_.file("gateway.key")})
                  .ready());
  auto client = managerClient(manager().caPath());
  auto server = decodeEnrollment(
      post(client, manager().managerURL() + "/api/v1/infrastructure/enroll", enrollmentBody(testDevice::make())).body);

  auto manifest = base::json::parse(get(client, server, "p1/manifest"));
  ASSERT_TRUE(manifest && manifest->is_object());
  const auto& objects = manifest->get_object().at("objects").as_array();
  // One object for big.bin and one for nested/small.txt, so subdirectories are listed too.
  ASSERT_EQ(objects.size(), 2u);
  for (const auto& item : objects) {
    const auto& object = item.as_object();
    std::string id(object.at("id").as_string());
    std::string name(object.at("name").as_string());
    std::string expected = testsupport::readFile(dataDir() + "/storage-pools/p1/" + name);
    for (const char* kind : {"/objects/", "/replica-objects/"}) {
      std::string content = get(client, server, "p1" + std::string(kind) + id + "/content");
      EXPECT_EQ(content.size(), expected.size()) << name;
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
      EXPECT_TRUE(content == expected) << name;
    }
    EXPECT_EQ(object.at("digest").as_string(), "sha256:" + base::crypto::hexEncode(base::crypto::sha256(expected)));
  }
  EXPECT_EQ(base::json::parse(get(client, server, "p1/replica-manifest"))->get_object().at("objects").as_array().size(),
            2u);

  auto location = base::json::parse(get(client, server, "p1/objects/big.bin/location"));
  ASSERT_TRUE(location && location->is_object());
  // The endpoint given at startup, followed by the gateway's path for this pool and object.
  EXPECT_EQ(location->get_object().at("endpoints").as_array().at(0).as_string(),
            "http://127.0.0.1:18480/v1/storage/p1/object/big.bin");
  EXPECT_THAT(std::string(location->get_object().at("token").as_string()), ::testing::StartsWith("ocap1."));

  EXPECT_THAT(get(client, server, "p1/objects/none/content", 404), HasSubstr("\"error\""));
  EXPECT_THAT(get(client, server, "p2/manifest", 404), HasSubstr("\"error\""));
  // The encoded slash keeps "..%2Fetc" a single path segment until it is decoded. Such a pool name
  // is refused with 400, unlike the unknown pool above, which gets 404.
  EXPECT_THAT(get(client, server, "..%2Fetc/manifest", 400), HasSubstr("\"error\""));
}

}  // namespace
}  // namespace e2e
