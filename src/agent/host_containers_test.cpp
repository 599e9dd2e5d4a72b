/*
 * Tests the container listing with a shell script in place of Docker, so the real process launch,
 * time limit and output cap are exercised. The listing must be whole or absent, and listingForSync
 * must hand it on only while it is recent.
 */
#include "agent/host_containers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

class HostContainersTest : public ::testing::Test {
 protected:
  // The script answers only the exact argument list the cycle uses.
  std::string fakeDocker(std::string_view body) {
    std::string path = dir_.file("docker");
    std::string expected;
    // One argument per line, the same shape the script's printf gives its own arguments; a
    // difference makes it exit with 64 and the listing fail.
    for (std::string_view arg : executor::kContainerListingArgs) expected += std::string(arg) + "\n";
    testsupport::writeFile(dir_.file("expected-args"), expected);
    testsupport::writeScript(path, "printf '%s\\n' \"$@\" | cmp -s - " + dir_.file("expected-args") +
                                       " || exit 64\n" + std::string(body) + "\n");
    return path;
  }
  testsupport::TempDir dir_;
};

// Three lines give a total of 3. The bare "running" and the managed row's "running" make 2
// running, and only the row with details lands in containers.
TEST_F(HostContainersTest, CountsEveryContainerAndKeepsTheManagedOnes) {
  std::string docker = fakeDocker(
      R"(printf '"running"\n"exited"\n["ondrel-deploy-a","c0ffee","running","a","2"]\n')");
  auto listed = listHostContainers(docker, base::Context::background());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->listing.total, 3);
  EXPECT_EQ(listed->listing.running, 2);
  ASSERT_EQ(listed->listing.containers.size(), 1u);
  EXPECT_EQ(listed->listing.containers[0],
            (executor::listedContainer{"ondrel-deploy-a", "c0ffee", "running", "a", 2}));
}

TEST_F(HostContainersTest, NoListingWhenDockerCannotGiveAWholeOne) {
  struct Case {
    const char* name;
    const char* script;
  };
  const std::vector<Case> cases = {
      {"failure", R"(echo '"running"'; exit 1)"},
      {"slower than its limit", R"(echo '"running"'; exec sleep 30)"},
      // Past the cap the counts would be wrong and the managed list cut short.
      {"output past the cap", R"(yes '"running"' | head -c 1100000)"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(listHostContainers(fakeDocker(c.script), base::Context::background())) << c.name;
  }
  for (std::string_view program : {"", "   ", "/nonexistent/docker"}) {
    EXPECT_FALSE(listHostContainers(program, base::Context::background())) << program;
  }
}

TEST(ListingForSync, OnlyARecentListingStandsForTheHost) {
  hostContainers listed;
  listed.listing.containers.push_back({"ondrel-deploy-a", "c0ffee", "running", "a", 1});
  const auto at = base::Context::Clock::now();
  listed.listedAt = at;

  auto fresh = listingForSync(listed, at + kSharedListingLifetime);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->containers, listed.listing.containers);
  // The limit itself still counts as fresh: 10 s passes, 10.001 s does not.
  EXPECT_FALSE(listingForSync(listed, at + kSharedListingLifetime + 1ms));
  EXPECT_FALSE(listingForSync(std::nullopt, at));
}

}  // namespace
}  // namespace agent
