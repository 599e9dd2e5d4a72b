// Kills a process with SIGKILL at random points while it syncs a storage
// replica over and over, and checks after each kill that, once the next
// sync's recovery ran, the live replica is the complete old or new one, and
// that the next sync leaves no staging or previous directory behind in the
// agent's working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/replica_sync.h"
#include "storage/testing/fake_manager.h"
#include "support/testsupport.h"

namespace {

using storage::testing::fakeManager;
using storage::testing::fakeObject;

constexpr int kKills = 60;
// Kills land within this long after the fork, or within twice the time a
// sync takes here if that is longer (a sanitized build under load is several
// times slower), so that they spread over whole syncs.
constexpr std::chrono::microseconds kMinKillWindow(40000);
constexpr std::string_view kPool = "p1";
constexpr std::string_view kSyncPayload = R"({"pool_id":"p1"})";

// Object names and contents differ per version, so a replica mixing two
// versions or missing a file does not pass for either.
std::vector<fakeObject> poolVersion(int version) {
  std::string v = std::to_string(version);
  return {{"o1", "one-" + v + ".bin", storage::testing::patterned(static_cast<size_t>(2000 + version * 131), version)},
          {"o2", "two-" + v + ".txt", "two " + v + "\n"}};
}

// The live replica as a reader would check it: the manifest loads, and each
// blob holds what the manifest says. Returns the names the manifest lists.
base::Result<std::string> liveReplica(const std::string& root) {
  auto manifest = storage::loadLocalStorageReplica(root, kPool);
  if (!manifest) return base::fail(manifest.error());
  std::string names;
  for (const auto& object : manifest->objects) {
    std::string blob = testsupport::readFile(root + "/p1/objects/" + object.id + ".blob");
    if (static_cast<int64_t>(blob.size()) != object.size_bytes ||
        "sha256:" + storage::testing::sha256Of(blob) != object.digest) {
      return base::failf("blob of {} does not match the manifest", object.id);
    }
    names += object.name + ";";
  }
  return names;
}

std::string namesOf(int version) {
  std::string names;
  for (const auto& object : poolVersion(version)) names += object.name + ";";
  return names;
}

// Syncs forever; a short random pause between the two renames lets some
// kills land where the live directory is missing.
[[noreturn]] void syncForever(const storage::storageSettings& base, const storage::managerAccess& access,
                              unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(0, 300);
  storage::storageSettings settings = base;
  settings.betweenActivationRenames = [&] { std::this_thread::sleep_for(std::chrono::microseconds(pause(random))); };
  while (true) {
    if (!storage::syncStorageReplica(storage::testing::testContext(), settings, access, kSyncPayload)) ::_exit(1);
  }
}

TEST(ReplicaCrashConsistency, EveryKillLeavesTheOldOrTheNewReplica) {
  testsupport::TempDir tmp;
  const std::string root = tmp.file("pools");
  const std::string work = root + "/.ondrel+sync";
  fakeManager manager;
  storage::storageSettings settings;
  settings.storageNode = true;
  settings.nodeRoot = root;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  manager.setPool(std::string(kPool), poolVersion(0));
  auto started = std::chrono::steady_clock::now();
  auto first = storage::syncStorageReplica(storage::testing::testContext(), settings, manager.access(), kSyncPayload);
  ASSERT_TRUE(first) << first.error().message();
  auto syncTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  auto window = std::max(kMinKillWindow, 2 * syncTime);
  std::uniform_int_distribution<int64_t> delay(0, window.count());

  int killsWithoutLive = 0;
  int killsLeavingStaging = 0;
  int killsOnNewVersion = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    // Round `kill` moves the replica from version kill-1 to version kill.
    manager.setPool(std::string(kPool), poolVersion(kill));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) syncForever(settings, manager.access(), seed + static_cast<unsigned>(kill));
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int waitStatus = 0;
    ASSERT_EQ(::waitpid(pid, &waitStatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(waitStatus)) << "kill " << kill << ": the syncing child failed on its own";

    if (!std::filesystem::exists(root + "/p1")) ++killsWithoutLive;
    for (const auto& name : testsupport::listDir(work)) {
      if (name.starts_with("staging-")) {
        ++killsLeavingStaging;
        break;
      }
    }
    auto recovered = storage::recoverInterruptedActivation(root);
    ASSERT_TRUE(recovered) << "kill " << kill << ": " << recovered.error().message();
    auto live = liveReplica(root);
    ASSERT_TRUE(live) << "kill " << kill << ": " << live.error().message();
    ASSERT_TRUE(*live == namesOf(kill - 1) || *live == namesOf(kill))
        << "kill " << kill << ": the live replica is neither version " << kill - 1 << " nor " << kill;
    if (*live == namesOf(kill)) ++killsOnNewVersion;

    // The next sync finishes the round and clears whatever the child left.
    auto next = storage::syncStorageReplica(storage::testing::testContext(), settings, manager.access(), kSyncPayload);
    ASSERT_TRUE(next) << "kill " << kill << ": " << next.error().message();
    ASSERT_EQ(testsupport::listDir(root), (std::vector<std::string>{".ondrel+sync", "p1"})) << "kill " << kill;
    ASSERT_EQ(testsupport::listDir(work), std::vector<std::string>{".ondrel-replica-work"}) << "kill " << kill;
    auto synced = liveReplica(root);
    ASSERT_TRUE(synced && *synced == namesOf(kill)) << "kill " << kill;
  }
  std::cout << "replica: " << kKills << " kills within " << window.count() / 1000 << " ms survived, " << killsWithoutLive << " between the renames, "
            << killsLeavingStaging << " left a staging directory, " << killsOnNewVersion
            << " after the new version went live\n";
  EXPECT_GT(killsLeavingStaging, 0) << "no kill landed during a sync; the delays miss the syncs";
}

}  // namespace
