/*
 * Runs the store against a temporary directory, once with files placed there directly, as a person
 * editing them would, and once through write. It checks the compact text that read returns, the
 * indented text on disk, and that refused input changes nothing.
 */
#include "dev-manager/desired_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/testsupport.h"

namespace devmanager {
namespace {

using ::testing::HasSubstr;

TEST(DesiredState, FilesAreReadAsCompactLists) {
  testsupport::TempDir dir;
  desiredState desired(dir.path());
  // Not even the "desired" directory exists yet.
  EXPECT_EQ(*desired.read("srv-1", desiredKind::allocations), "[]");

  std::filesystem::create_directories(dir.file("desired/srv-1"));
  testsupport::writeFile(dir.file("desired/srv-1/allocations.json"), "[\n  {\"id\": \"a1\", \"placement_epoch\": 2}\n]\n");
  testsupport::writeFile(dir.file("desired/srv-1/networks.json"), "null");
  EXPECT_EQ(*desired.read("srv-1", desiredKind::allocations), R"([{"id":"a1","placement_epoch":2}])");
  EXPECT_EQ(*desired.read("srv-1", desiredKind::networks), "[]");

  // Valid JSON, but the list sits inside an object. The error must name both the file and the
  // reason.
  testsupport::writeFile(dir.file("desired/srv-1/networks.json"), R"({"networks":[]})");
  auto notAList = desired.read("srv-1", desiredKind::networks);
  ASSERT_FALSE(notAList);
  EXPECT_THAT(notAList.error().message(), HasSubstr("networks.json"));
  EXPECT_THAT(notAList.error().message(), HasSubstr("expected a JSON list"));
}

TEST(DesiredState, WritesOnlyLists) {
  testsupport::TempDir dir;
  desiredState desired(dir.path());
  ASSERT_TRUE(desired.write("srv-1", desiredKind::networks, R"([{"network_domain_id":"nd1"}])"));
  EXPECT_EQ(*desired.read("srv-1", desiredKind::networks), R"([{"network_domain_id":"nd1"}])");
  // A line break and two spaces before the brace show that the element was indented on disk.
  EXPECT_THAT(testsupport::readFile(desired.path("srv-1", desiredKind::networks)), HasSubstr("\n  {"));

  auto refused = desired.write("srv-1", desiredKind::networks, R"({"a":1})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrorKind::InvalidArgument));
  // The list from the first write must survive the refused one.
  EXPECT_EQ(*desired.read("srv-1", desiredKind::networks), R"([{"network_domain_id":"nd1"}])");
}

}  // namespace
}  // namespace devmanager
