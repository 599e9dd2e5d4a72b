/*
 * Runs the registry against real files in temporary directories, where opening the same path again
 * plays the part of a restart. The tests cover what must survive that, what must not reach the
 * disk, how revoking and enrolling again affect tokens, and how activity is kept apart per server.
 */
#include "dev-manager/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dev-manager/test_clock.h"
#include "support/testsupport.h"

namespace devmanager {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testclock::kNow;

TEST(ServerRegistry, IdentitiesAndTokensSurviveReopeningWithoutTheTokenOnDisk) {
  testsupport::TempDir dir;
  std::string path = dir.file("servers.json");
  enrolledServer server;
  {
    // The inner scope destroys this registry before the file is opened again, so what is found
    // later can only have come from disk.
    auto registry = serverRegistry::open(path);
    ASSERT_TRUE(registry) << registry.error().message();
    auto enrolled = (*registry)->enroll({"odi-1", "p1", "h1"}, kNow);
    ASSERT_TRUE(enrolled) << enrolled.error().message();
    server = *enrolled;
    EXPECT_FALSE(server.reenrolled);
  }
  std::string file = testsupport::readFile(path);
  EXPECT_THAT(file, HasSubstr(server.id));
  // Only the digest may be stored; the token itself must not appear anywhere in the file.
  EXPECT_THAT(file, Not(HasSubstr(server.token)));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto reopened = serverRegistry::open(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto identity = (*reopened)->authenticate(server.id, server.token);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->deviceIdentity, "odi-1");
  EXPECT_EQ(identity->hostname, "h1");
  EXPECT_TRUE(identity->enrolledAt.equal(kNow));
  EXPECT_FALSE((*reopened)->authenticate(server.id, server.token + "x"));
  // A valid token counts only together with the id it was issued for.
  EXPECT_FALSE((*reopened)->authenticate("srv-other", server.token));
  EXPECT_TRUE((*reopened)->knows("odi-1"));
}

TEST(ServerRegistry, RevokedTokenStaysVoidAcrossReopening) {
  testsupport::TempDir dir;
  std::string path = dir.file("servers.json");
  auto registry = std::move(*serverRegistry::open(path));
  auto server = *registry->enroll({"odi-1", "p1", "h1"}, kNow);
  ASSERT_TRUE(registry->revoke(server.id));
  EXPECT_FALSE(registry->authenticate(server.id, server.token));
  EXPECT_TRUE(registry->find(server.id)->identity.revoked);

  // The first registry is still open here, so this also shows that revoke saves at once and not on
  // destruction.
  auto reopened = std::move(*serverRegistry::open(path));
  EXPECT_FALSE(reopened->authenticate(server.id, server.token));
  auto again = reopened->enroll({"odi-1", "p1", "h1"}, kNow);
  ASSERT_TRUE(again);
  // The revoked entry was kept, so the device gets its old id with a fresh token, and enrolling
  // clears the revoked flag.
  EXPECT_EQ(again->id, server.id);
  EXPECT_TRUE(again->reenrolled);
  EXPECT_TRUE(reopened->authenticate(server.id, again->token));
  EXPECT_FALSE(reopened->find(server.id)->identity.revoked);

  auto unknown = reopened->revoke("srv-nobody");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::isNotFound(unknown.error()));
}

TEST(ServerRegistry, RecordsActivityPerServer) {
  testsupport::TempDir dir;
  auto registry = std::move(*serverRegistry::open(dir.file("servers.json")));
  auto a = *registry->enroll({"odi-a", "p1", "a"}, kNow);
  auto b = *registry->enroll({"odi-b", "p1", "b"}, kNow);
  registry->recordHeartbeat(a.id, R"({"n":1})", kNow);
  registry->recordHeartbeat(a.id, R"({"n":2})", kNow);
  registry->recordAllocationSync(b.id, R"({"server_id":"b"})");
  // Must be dropped: the list below still holds just the two enrolled servers.
  registry->recordHeartbeat("srv-unknown", "{}", kNow);

  auto viewA = registry->find(a.id);
  // Both heartbeats are counted, but only the body of the later one is kept.
  EXPECT_EQ(viewA->activity.heartbeats, 2);
  EXPECT_EQ(viewA->activity.lastHeartbeat, R"({"n":2})");
  auto viewB = registry->find(b.id);
  EXPECT_EQ(viewB->activity.heartbeats, 0);
  EXPECT_EQ(viewB->activity.lastAllocationSync, R"({"server_id":"b"})");
  EXPECT_EQ(registry->list().size(), 2u);
}

TEST(ServerRegistry, CorruptFileIsAnError) {
  testsupport::TempDir dir;
  // This is well-formed JSON with a number where the id must be a string, so the field check has
  // to catch it, not the parser.
  testsupport::writeFile(dir.file("servers.json"), R"({"servers":[{"id":7}]})");
  auto registry = serverRegistry::open(dir.file("servers.json"));
  ASSERT_FALSE(registry);
  EXPECT_THAT(registry.error().message(), HasSubstr("decode server registry"));
}

}  // namespace
}  // namespace devmanager
