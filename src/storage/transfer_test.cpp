// Object transfer: direct from a real gateway with a capability token, the
// Manager's routes as the fallback, limits, cut connections and
// cancellation, always into a whole file or none.
#include "storage/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "storage/testing/fake_manager.h"

namespace storage {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::fakeManager;
using testing::fakeObject;
using testing::testGateway;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(target());
    dir_ = std::make_unique<confinedDir>(confinedDir::open(target(), "", std::nullopt).value());
  }

  std::string target() const { return tmp_.file("target"); }
  std::string targetFile() const { return target() + "/o1.blob"; }
  std::vector<std::string> entries() const { return testsupport::listDir(target()); }

  base::Result<objectDigest> download(std::string_view pool = "p1", std::string_view object = "o1", bool replica = true,
                                      uint64_t limit = kStorageObjectLimit) {
    return downloadProjectedObject(testing::testContext(), manager_.access(), pool, object, *dir_, "o1.blob",
                                   replica, limit);
  }

  testsupport::TempDir tmp_;
  fakeManager manager_;
  std::unique_ptr<confinedDir> dir_;
};

TEST_F(TransferTest, DirectFromTheSecondEndpointWhenTheFirstRefuses) {
  std::string content = testing::patterned(3 << 20, 1);
  testGateway gateway(tmp_.file("gw"));
  gateway.put("p1", "o1", content);
  testsupport::HttpsServer refusing({}, [](const testsupport::HttpRequest&) {
    return testsupport::HttpReply{403, {}, "  no entry  ", {}};
  });
  std::string refusingBase = refusing.url("");
  manager_.setPool("p1", {{"o1", "o1", "manager copy"}});
  manager_.setEndpoints({refusingBase, gateway.baseURL()});

  auto written = download();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->size, content.size());
  EXPECT_EQ(written->sha256Hex, testing::sha256Of(content));
  EXPECT_TRUE(testsupport::readFile(targetFile()) == content);
  EXPECT_EQ(testing::modeOf(targetFile()), 0440u);
  EXPECT_FALSE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/replica-objects/"));
  EXPECT_TRUE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/objects/o1/location"));
  EXPECT_EQ(refusing.connectionCount(), 1u);
  EXPECT_EQ(entries(), std::vector<std::string>{"o1.blob"});
}

TEST_F(TransferTest, TheManagerRouteFollowsAFailedDirectRoute) {
  testGateway gateway(tmp_.file("gw"));  // holds nothing: 404
  testGateway holding(tmp_.file("gw2"));
  holding.put("p1", "o1", "from the gateway");
  // A token that would end its header line and add the gateway key.
  std::string injecting = fmt::format(R"({{"endpoints":["{}/v1/storage/p1/object/o1"],"token":"t\r\nX-Ondrel-Storage-Key: {}"}})",
                                      holding.baseURL(), testing::kTestGatewayKey);
  std::string nulEndpoint = fmt::format(R"({{"endpoints":["{}/v1/storage/p1/object/o1\u0000x"],"token":"t"}})",
                                        holding.baseURL());
  struct routeCase {
    std::string name;
    std::vector<std::string> endpoints;
    std::optional<testsupport::HttpReply> location;
    bool replica;
    std::string contentPath;
  };
  std::vector<routeCase> cases = {
      {"no location", {}, std::nullopt, true, "/replica-objects/o1/content"},
      {"gateway without the object", {gateway.baseURL()}, std::nullopt, false, "/objects/o1/content"},
      {"empty endpoint list", {}, testsupport::HttpReply{200, {}, R"({"endpoints":[],"token":"t"})", {}}, true,
       "/replica-objects/o1/content"},
      {"empty token", {}, testsupport::HttpReply{200, {}, R"({"endpoints":["http://127.0.0.1:1/x"],"token":""})", {}},
       true, "/replica-objects/o1/content"},
      {"unreachable endpoint", {"http://127.0.0.1:1"}, std::nullopt, true, "/replica-objects/o1/content"},
      {"token with a line break", {}, testsupport::HttpReply{200, {}, injecting, {}}, true, "/replica-objects/o1/content"},
      {"endpoint with a NUL", {}, testsupport::HttpReply{200, {}, nulEndpoint, {}}, true, "/replica-objects/o1/content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeManager manager;
    manager.setPool("p1", {{"o1", "o1", "from the Manager"}});
    manager.setEndpoints(c.endpoints);
    if (c.location) manager.overrideReply("/api/v1/infrastructure/storage-pools/p1/objects/o1/location", *c.location);
    auto written = downloadProjectedObject(testing::testContext(), manager.access(), "p1", "o1", *dir_, "o1.blob",
                                           c.replica);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(testsupport::readFile(targetFile()), "from the Manager");
    EXPECT_TRUE(manager.requested("/api/v1/infrastructure/storage-pools/p1" + c.contentPath));
  }
}

TEST_F(TransferTest, FailuresOfBothRoutesKeepTheEarlierFile) {
  testsupport::writeFile(targetFile(), "earlier", 0440);
  struct failureCase {
    std::string name;
    testsupport::HttpReply content;
    std::string message;
  };
  std::string big(1 << 20, 'x');
  std::vector<failureCase> cases = {
      {"not found", {404, {}, "  storage object was not found \n", {}},
       "Manager returned storage object status 404: storage object was not found"},
      {"a long error body is cut", {500, {}, big, {}},
       "Manager returned storage object status 500: " + std::string(kManagerErrorTextLimit, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeManager manager;
    manager.overrideReply("/api/v1/infrastructure/storage-pools/p1/replica-objects/o1/content", c.content);
    auto written =
        downloadProjectedObject(testing::testContext(), manager.access(), "p1", "o1", *dir_, "o1.blob", true);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.message);
    EXPECT_EQ(testsupport::readFile(targetFile()), "earlier");
    EXPECT_EQ(entries(), std::vector<std::string>{"o1.blob"});
  }
}

TEST_F(TransferTest, TheObjectLimitIsExactAndAnOverlongObjectLeavesNothing) {
  testGateway gateway(tmp_.file("gw"));
  gateway.put("p1", "o1", std::string(4096, 'a'));
  manager_.setEndpoints({gateway.baseURL()});
  auto atLimit = download("p1", "o1", true, 4096);
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  EXPECT_EQ(atLimit->size, 4096u);

  gateway.put("p1", "o1", std::string(4097, 'b'));
  auto over = download("p1", "o1", true, 4096);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "projected storage object exceeds the 8 GiB limit");
  EXPECT_EQ(testsupport::readFile(targetFile()), std::string(4096, 'a'));
  EXPECT_EQ(entries(), std::vector<std::string>{"o1.blob"});
  // A failure once bytes flowed is the transfer's: the Manager is not asked.
  EXPECT_FALSE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/replica-objects/"));
}

TEST_F(TransferTest, AConnectionCutMidObjectFailsWithoutAFileOrAFallback) {
  testsupport::HttpsServer stalling({}, [](const testsupport::HttpRequest&) {
    return testsupport::HttpReply{200, {}, std::string(1 << 20, 's'), 64 * 1024};
  });
  std::string base = stalling.url("");
  manager_.setPool("p1", {{"o1", "o1", "from the Manager"}});
  manager_.setEndpoints({base});
  std::jthread cutter([&] {
    // Cut once the first bytes reached the temporary file.
    for (int i = 0; i < 3000; ++i) {
      std::error_code ec;  // entries come and go while the transfer runs
      for (auto it = std::filesystem::directory_iterator(target(), ec); !ec && it != decltype(it)(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(".ondrel-storage-object-") && it->file_size(ec) > 0 && !ec) {
          stalling.stop();
          return;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    stalling.stop();
  });
  auto written = download();
  cutter.join();
  ASSERT_FALSE(written);
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(manager_.requested("/api/v1/infrastructure/storage-pools/p1/replica-objects/"));
}

TEST_F(TransferTest, CancellingAbortsTheTransfer) {
  testsupport::HttpsServer stalling({}, [](const testsupport::HttpRequest&) {
    return testsupport::HttpReply{200, {}, std::string(1 << 20, 's'), 1024};
  });
  std::string base = stalling.url("");
  manager_.setEndpoints({base});
  auto ctx = base::Context::withCancel(base::Context::background());
  std::jthread canceller([&] {
    while (stalling.connectionCount() == 0) std::this_thread::sleep_for(10ms);
    ctx->cancel();
  });
  auto written = downloadProjectedObject(ctx, manager_.access(), "p1", "o1", *dir_, "o1.blob", true);
  ASSERT_FALSE(written);
  EXPECT_TRUE(base::isCancelled(written.error())) << written.error().message();
  EXPECT_TRUE(entries().empty());
}

TEST_F(TransferTest, ManifestRoutesAndTheirFailures) {
  manager_.setPool("p 1", {{"o1", "docs/a.txt", "abc"}});
  auto replica = fetchStorageManifest(testing::testContext(), manager_.access(), "p 1", true);
  ASSERT_TRUE(replica) << replica.error().message();
  EXPECT_EQ(manager_.targets().back(), "/api/v1/infrastructure/storage-pools/p%201/replica-manifest");
  EXPECT_EQ(replica->pool_id, "p 1");
  ASSERT_EQ(replica->objects.size(), 1u);
  EXPECT_EQ(replica->objects[0].name, "docs/a.txt");
  EXPECT_EQ(replica->objects[0].digest, "sha256:" + testing::sha256Of("abc"));
  EXPECT_EQ(replica->objects[0].size_bytes, 3);
  EXPECT_EQ(base::formatRFC3339Nano(replica->generated_at), fakeManager::generatedAt());

  ASSERT_TRUE(fetchStorageManifest(testing::testContext(), manager_.access(), "p 1", false));
  EXPECT_EQ(manager_.targets().back(), "/api/v1/infrastructure/storage-pools/p%201/manifest");

  auto missing = fetchStorageManifest(testing::testContext(), manager_.access(), "p2", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Manager returned storage manifest status 404: {\"error\":\"storage pool was not found\"}");

  manager_.overrideReply("/api/v1/infrastructure/storage-pools/p3/", {200, {}, R"({"objects":{}})", {}});
  EXPECT_FALSE(fetchStorageManifest(testing::testContext(), manager_.access(), "p3", true));
}

TEST(EscapePathSegment, KeepsWhatGoKeeps) {
  EXPECT_EQ(escapePathSegment("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(escapePathSegment("p 1/x?y#z%"), "p%201%2Fx%3Fy%23z%25");
  EXPECT_EQ(escapePathSegment("a:b@c=d&e+f$"), "a:b@c=d&e+f$");
}

}  // namespace
}  // namespace storage
