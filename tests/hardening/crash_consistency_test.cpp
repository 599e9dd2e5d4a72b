// Kills a process with SIGKILL at random points while it saves the agent's
// durable files, hundreds of times, and checks after each kill that the file
// loads and holds the last completed save or the one in flight, and that
// the next save leaves no temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/state.h"
#include "executor/ledger.h"
#include "networkagent/ledger.h"
#include "storage/mount_ledger.h"
#include "support/testsupport.h"

namespace {

using testsupport::TempDir;

constexpr int kKillsPerFile = 150;
constexpr int kMaxWriteDelayMicros = 12000;

// One durable file: saving version n, and reading back a fingerprint that
// tells which version is on disk.
struct durableFile {
  std::string name;
  std::string tempPrefix;
  std::function<base::Status(const std::string& path, int version)> save;
  std::function<base::Result<std::string>(const std::string& path)> fingerprintOnDisk;
  std::function<std::string(int version)> fingerprintOf;
  // Files saved without fsync spend little of each save as a temporary, so
  // they need more kills for some to land mid-write.
  int kills = kKillsPerFile;
};

void PrintTo(const durableFile& file, std::ostream* out) { *out << file.name; }

// Sizes vary by version so that a torn write could not pass for another one.
std::string filler(int version) { return std::string(static_cast<size_t>(version * 7919 % 60000), 'x'); }

agent::agentState stateVersion(int version) {
  agent::agentState state;
  state.server_id = "srv-" + std::to_string(version);
  state.connection_token = filler(version);
  state.manager = "https://manager.test";
  state.device_certificate_expires_at = base::Time::fromUnixNanos(int64_t{1'700'000'000} * 1'000'000'000 + version);
  return state;
}

executor::allocationLedger allocationVersion(int version) {
  executor::allocationLedger ledger;
  for (int i = 0; i <= version % 7; ++i) {
    std::string id = "alloc-" + std::to_string(i);
    executor::allocationRecord& record = ledger.records[id];
    record.allocation_id = id;
    record.placement_epoch = version;
    record.observed_state = "running";
    record.last_error = filler(version).substr(0, 8000);
  }
  return ledger;
}

networkagent::recordMap networkVersion(int version) {
  networkagent::recordMap records;
  for (int i = 0; i <= version % 5; ++i) {
    std::string id = "nd-" + std::to_string(i);
    networkagent::record& r = records[id];
    r.network_domain_id = id;
    r.interface_name = "ondrelwg" + std::to_string(i);
    r.applied_generation = version;
    r.status = "ready";
    r.last_error = filler(version).substr(0, 8000);
  }
  return records;
}

std::string networkFingerprint(const networkagent::recordMap& records) {
  std::string out;
  for (const auto& [id, r] : records) {
    out += id + ":" + std::to_string(r.applied_generation) + ":" + std::to_string(r.last_error.size()) + ";";
  }
  return out;
}

storage::storageMountLedger mountVersion(int version) {
  storage::storageMountLedger ledger;
  for (int i = 0; i <= version % 6; ++i) {
    std::string id = "mount-" + std::to_string(i);
    storage::storageMountRecord& record = ledger[id];
    record.mount_id = id;
    record.pool_id = "pool-" + std::to_string(version);
    record.mount_path = "/mnt/" + id;
    record.mode = "ro";
    record.driver = "projection";
    record.files = {filler(version), filler(version + 1), filler(version + 2), std::string(storage::kMountMarkerName)};
    record.mounted_at = "2026-01-02T03:04:05Z";
  }
  return ledger;
}

std::string mountFingerprint(const storage::storageMountLedger& ledger) {
  std::string out;
  for (const auto& [id, record] : ledger) out += storage::encodeStorageMountRecord(record) + ";";
  return out;
}

std::vector<durableFile> durableFiles() {
  return {
      {"state.json", agent::kStateTempPrefix,
       [](const std::string& path, int v) { return agent::saveState(path, stateVersion(v)); },
       [](const std::string& path) -> base::Result<std::string> {
         auto state = agent::loadState(path);
         if (!state) return base::fail(state.error());
         return agent::encodeState(*state);
       },
       [](int v) { return agent::encodeState(stateVersion(v)); }},
      {"allocations.json", std::string(executor::kLedgerTempPrefix),
       [](const std::string& path, int v) { return executor::saveAllocationLedger(path, allocationVersion(v)); },
       [](const std::string& path) -> base::Result<std::string> {
         auto ledger = executor::loadAllocationLedger(path);
         if (!ledger) return base::fail(ledger.error());
         return executor::encodeAllocationLedger(*ledger);
       },
       [](int v) { return executor::encodeAllocationLedger(allocationVersion(v)); }},
      {"networks.json", ".network-ledger-",
       [](const std::string& path, int v) { return networkagent::saveLedger(path, networkVersion(v)); },
       [](const std::string& path) -> base::Result<std::string> {
         auto records = networkagent::loadLedger(path);
         if (!records) return base::fail(records.error());
         return networkFingerprint(*records);
       },
       [](int v) { return networkFingerprint(networkVersion(v)); }},
      {"storage_mounts.json", ".storage-mounts-",
       [](const std::string& path, int v) { return storage::saveStorageMountLedger(path, mountVersion(v)); },
       [](const std::string& path) -> base::Result<std::string> {
         auto ledger = storage::loadStorageMountLedger(path);
         if (!ledger) return base::fail(ledger.error());
         return mountFingerprint(*ledger);
       },
       [](int v) { return mountFingerprint(mountVersion(v)); },
       3 * kKillsPerFile},
  };
}

// Saves versions 1, 2, ... forever, reporting each completed one on `report`.
[[noreturn]] void saveForever(const durableFile& file, const std::string& path, int report) {
  for (int version = 1;; ++version) {
    if (!file.save(path, version)) ::_exit(1);
    if (::write(report, &version, sizeof version) != sizeof version) ::_exit(1);
  }
}

// The last version the writer reported complete; 0 when none.
int lastReported(int report) {
  int last = 0;
  int version = 0;
  while (::read(report, &version, sizeof version) == sizeof version) last = version;
  return last;
}

std::vector<std::string> temporaries(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& name : testsupport::listDir(dir)) {
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

class CrashConsistency : public testing::TestWithParam<durableFile> {};

TEST_P(CrashConsistency, EveryKillLeavesTheOldOrTheNewContent) {
  const durableFile& file = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("state");
  const std::string path = dir + "/" + file.name;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, kMaxWriteDelayMicros);

  int killsMidWrite = 0;
  int maxVersionReached = 0;
  ASSERT_TRUE(file.save(path, 0));
  // Kills go on past the planned number, up to four times as many, until
  // one has landed during a write: a run that never caught a save proves
  // nothing, and a slow (sanitized) writer is caught less often.
  int kill = 0;
  for (; kill < file.kills || (killsMidWrite == 0 && kill < 4 * file.kills); ++kill) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeEnds[0]);
      saveForever(file, path, pipeEnds[1]);
    }
    ::close(pipeEnds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int waitStatus = 0;
    ASSERT_EQ(::waitpid(pid, &waitStatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(waitStatus)) << "the writer failed on its own";
    const int completed = lastReported(pipeEnds[0]);
    ::close(pipeEnds[0]);
    maxVersionReached = std::max(maxVersionReached, completed);

    auto onDisk = file.fingerprintOnDisk(path);
    ASSERT_TRUE(onDisk) << "kill " << kill << ": " << onDisk.error().message();
    ASSERT_TRUE(*onDisk == file.fingerprintOf(completed) || *onDisk == file.fingerprintOf(completed + 1))
        << "kill " << kill << " after version " << completed << ": neither that version nor the next";
    if (!temporaries(dir, file.tempPrefix).empty()) ++killsMidWrite;

    // The next save starts the following round from version 0 and clears
    // whatever the killed writer left.
    ASSERT_TRUE(file.save(path, 0));
    ASSERT_EQ(testsupport::listDir(dir), std::vector<std::string>{file.name}) << "kill " << kill;
  }
  std::cout << file.name << ": " << kill << " kills survived, " << killsMidWrite
            << " of them left a temporary file, up to " << maxVersionReached << " saves before a kill\n";
  EXPECT_GT(killsMidWrite, 0) << "no kill landed during a write; the delays miss the saves";
}

INSTANTIATE_TEST_SUITE_P(DurableFiles, CrashConsistency, testing::ValuesIn(durableFiles()),
                         [](const testing::TestParamInfo<durableFile>& info) {
                           std::string name = info.param.name.substr(0, info.param.name.find('.'));
                           return name;
                         });

}  // namespace
