/*
 * Runs reconcile rounds of an allocation executor against an in-memory Docker engine and checks
 * what each leaves behind: the containers, the ledger records and the Docker calls made. A typical
 * test passes a desired list, then moves the fake clock or alters containers directly, and passes
 * a list again to see how the executor converges. The engine, clock and ledger directory belong to
 * the fixture and outlive the executor, so calling open() again acts as a restart on the same
 * state. Tests of save failures and of refused construction build their own settings instead,
 * since they need a ledger path or binary that the fixture does not use.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "executor/executor.h"
#include "executor/spec_digest.h"
#include "executor/testing/allocations.h"
#include "executor/testing/fake_docker.h"
#include "support/testsupport.h"

namespace executor {
namespace {

using namespace std::chrono_literals;
using testing::deleted;
using testing::FakeDocker;
using testing::ondrelAllocation;

// Each save replaces the file with a new one.
std::pair<ino_t, int64_t> fileIdentity(const std::string& path) {
  // The empty braces zero the struct, because a failed expectation does not stop the function and
  // the return below would otherwise read uninitialised memory.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Seconds and nanoseconds are joined into one number, so 2 s and 5 ns gives 2000000005. Two
  // saves within the same second can then still be told apart, even if the inode number is reused.
  return {info.st_ino, info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec};
}

// An executor on the in-memory engine, a fake clock and a ledger in a
// temporary directory.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pulls fail in the fake until registryReachable is set, so creating containers in these tests
    // depends on this local copy.
    docker_->localImages.insert("registry.example/app:1");
    open();
  }

  // Builds an executor on the current docker_ and on whatever ledger file exists. Calling it again
  // replaces the executor, so records come back from the file and not from memory. A test that
  // swaps docker_ must call it too, because the old executor still holds the old engine.
  void open() {
    executorSettings settings;
    // Construction needs a Docker binary that exists, though the commands themselves go to the
    // fake.
    settings.DockerBinary = "/bin/true";
    settings.AllocationStatePath = dir_.file("allocations.json");
    // The clock is read through the fixture, so an executor that is already open sees each
    // advance().
    auto created = newAllocationExecutor(settings, {docker_, [this] { return now_; }});
    ASSERT_TRUE(created) << created.error().message();
    executor_ = std::move(*created);
  }

  // Returns a reference into the executor's ledger, and an id without a record throws. Copy
  // anything that must outlast open(), which destroys the executor owning the map, or that is to
  // be compared with a later round.
  const allocationRecord& record(const std::string& id) { return executor_->ledger().records.at(id); }
  // Success here means only that the round completed. An allocation that could not be converged
  // does not fail the round; its outcome is in its record as "failed" with last_error. The
  // assertion leaves this helper but not the calling test.
  void reconcile(const std::vector<Allocation>& allocations) { ASSERT_TRUE(executor_->reconcile(ctx_, allocations)); }
  void advance(base::Duration d) { now_ = now_.add(d); }

  testsupport::TempDir dir_;
  base::ContextPtr ctx_ = base::Context::background();
  std::shared_ptr<FakeDocker> docker_ = std::make_shared<FakeDocker>();
  // Time moves only through advance(), which lets the tests compare retry times exactly.
  base::Time now_{1767225600, 0, 0};
  // Declared last so that it is destroyed first, while the clock value its callback reads and the
  // ledger directory still exist.
  std::unique_ptr<allocationExecutor> executor_;
};

TEST_F(ReconcileTest, RunsAnAllocationAndReportsItRunning) {
  reconcile({ondrelAllocation("a", 1)});
  ASSERT_TRUE(docker_->containers.contains("ondrel-deploy-a"));
  const auto& container = docker_->containers.at("ondrel-deploy-a");
  EXPECT_EQ(record("a").observed_state, "running");
  EXPECT_EQ(record("a").runtime_id, container.id);
  EXPECT_EQ(record("a").spec_digest, allocationSpecDigest(*ondrelAllocation("a", 1).spec));
  EXPECT_EQ(container.labels.at("ondrel-cluster.placement-epoch"), "1");

  auto observations = executor_->observations();
  ASSERT_EQ(observations.size(), 1u);
  EXPECT_EQ(observations[0].observed_state, "running");
  EXPECT_EQ(observations[0].runtime_id, container.id);

  // Converged again at the same epoch: nothing is created twice.
  reconcile({ondrelAllocation("a", 1)});
  EXPECT_EQ(docker_->count("run"), 1u);
}

// Pins the whole command line, including its order. Any change to how arguments are built has to
// be reflected in the expected list.
TEST_F(ReconcileTest, RunArgumentsFollowTheSpec) {
  Allocation allocation = ondrelAllocation("a", 4);
  allocation.kind = "controller";
  allocation.spec->runtime_name = "ondrel-controller-a";
  allocation.spec->entrypoint = "/usr/local/bin/ondrel-agent";
  // The padding is trimmed and the case is kept, giving "HOST" on the command line, yet it still
  // counts as host mode, which is why the port below is not published.
  allocation.spec->network_mode = " HOST ";
  // Given out of order on purpose: the environment file must come out sorted by name, as A=1 and
  // then B=2.
  allocation.spec->environment = {{"B", "2"}, {"A", "1"}};
  allocation.spec->labels = {{"ondrel-cluster.role", "db"}};
  allocation.spec->volumes = {"ondrel-controller-a-data:/var/lib/ondrel-cluster"};
  allocation.spec->ports = {{"10.0.0.1", 8080, 80, "tcp"}};
  reconcile({allocation});
  ASSERT_EQ(record("a").observed_state, "running") << record("a").last_error;
  const auto& container = docker_->containers.at("ondrel-controller-a");
  // Element 17 is the environment file's path, which differs from run to run, so it is copied from
  // the actual arguments. The comparison proves nothing about that element; its name is checked
  // separately below.
  std::vector<std::string> expected = {
      "run", "--detach", "--name", "ondrel-controller-a", "--restart", "unless-stopped", "--label",
      "ondrel-cluster.managed=true", "--label", "ondrel-cluster.allocation-id=a", "--label",
      "ondrel-cluster.placement-epoch=4", "--cpus", "1", "--memory", "67108864", "--env-file",
      container.runArguments.at(17), "--network", "HOST", "--label", "ondrel-cluster.role=db", "--mount",
      "type=volume,source=ondrel-controller-a-data,target=/var/lib/ondrel-cluster",
      // network mode host: no --publish
      "--entrypoint", "/usr/local/bin/ondrel-agent", "registry.example/app:1", "sleep", "3600"};
  EXPECT_EQ(container.runArguments, expected);
  // The fake keeps the file's content with the container, so it can be checked although the file
  // itself is gone once the round ends.
  EXPECT_EQ(container.environment, "A=1\nB=2\n");
  EXPECT_TRUE(container.runArguments.at(17).find("/.ondrel-allocation-env-") != std::string::npos);
  EXPECT_NE(::access(container.runArguments.at(17).c_str(), F_OK), 0) << "environment file left behind";

  // Every creation pulls first; the local copy stands in when the pull fails.
  EXPECT_EQ(docker_->count("pull"), 1u);
  EXPECT_EQ(docker_->count("image"), 1u);
}

// The delay doubles with each failure: 15, 30, 60, 120, 240, 480. The seventh would be 960 and is
// capped at 600, where it stays.
TEST_F(ReconcileTest, FailuresBackOffFrom15SecondsDoublingTo600) {
  Allocation broken = ondrelAllocation("a", 1);
  broken.spec->image = "registry.example/absent:1";
  const base::Duration expected[] = {15s, 30s, 60s, 120s, 240s, 480s, 600s, 600s};
  for (auto delay : expected) {
    reconcile({broken});
    EXPECT_EQ(record("a").observed_state, "failed");
    EXPECT_EQ(record("a").last_error,
              "docker pull failed: exit status 1: Error response from daemon: pull access denied for "
              "registry.example/absent:1");
    // The clock has not moved since the attempt, so the difference is the full delay just set.
    EXPECT_EQ(record("a").retry_not_before.sub(now_), delay) << record("a").failures;
    // Not retried a moment before the time comes.
    advance(delay - 1s);
    // After the first failure 14 of 15 seconds have passed. A retry here would fail again and push
    // the time 30 seconds out, so exactly 1 second remaining shows that no attempt was made.
    reconcile({broken});
    EXPECT_EQ(record("a").retry_not_before.sub(now_), 1s);
    // This lands exactly on the retry time, and the next pass of the loop expects an attempt
    // there: the bound is inclusive.
    advance(1s);
  }
  // Sixteen rounds ran, but the eight that fell inside a back-off are not counted as failures.
  EXPECT_EQ(record("a").failures, 8);

  // Success resets the count and the retry time.
  docker_->registryReachable = true;
  // The loop ended exactly at the last retry time, so this attempt is due without another advance.
  reconcile({broken});
  EXPECT_EQ(record("a").observed_state, "running");
  EXPECT_EQ(record("a").failures, 0);
  EXPECT_TRUE(record("a").retry_not_before.isZero());
}

TEST_F(ReconcileTest, EpochIncreaseRetriesAtOnceAndCountsAfresh) {
  Allocation broken = ondrelAllocation("a", 1);
  // Without a spec the attempt fails before any runtime name is recorded, which matters for the
  // fence further down.
  broken.spec.reset();
  reconcile({broken});
  // Falls inside the first 15 second back-off and is skipped, so only the rounds before and after
  // it count, giving two failures.
  reconcile({broken});
  advance(15s);
  reconcile({broken});
  EXPECT_EQ(record("a").failures, 2);
  EXPECT_EQ(record("a").last_error, "allocation spec is missing");

  // The record has no runtime name, so fencing it fails once...
  Allocation next = ondrelAllocation("a", 2);
  // The clock stays put although a 30 second back-off is pending: the higher epoch overrides it.
  // The count starts over, so this failure is number 1 and not 3.
  reconcile({next});
  EXPECT_EQ(record("a").last_error, "fence previous placement: managed runtime name is invalid");
  EXPECT_EQ(record("a").failures, 1);
  // The new epoch is recorded even though the attempt failed. The next round is therefore a retry
  // at the same epoch, not another increase.
  EXPECT_EQ(record("a").placement_epoch, 2);
  // ...and the attempt after its back-off needs no fence.
  advance(15s);
  reconcile({next});
  EXPECT_EQ(record("a").observed_state, "running");
}

TEST_F(ReconcileTest, EpochIncreaseRemovesTheOldContainerFirst) {
  reconcile({ondrelAllocation("a", 1)});
  std::string oldId = record("a").runtime_id;
  reconcile({ondrelAllocation("a", 2)});
  ASSERT_EQ(record("a").observed_state, "running") << record("a").last_error;
  EXPECT_NE(record("a").runtime_id, oldId);
  EXPECT_EQ(docker_->containers.at("ondrel-deploy-a").labels.at("ondrel-cluster.placement-epoch"), "2");
  // Finds the removal first, then looks for a run after it. The run of epoch 1 comes earlier in
  // the list and would satisfy a search from the start. If nothing was removed, both searches end
  // at end() and the check fails.
  auto rm = std::find_if(docker_->calls.begin(), docker_->calls.end(), [](auto& c) { return c[0] == "rm"; });
  auto run = std::find_if(rm, docker_->calls.end(), [](auto& c) { return c[0] == "run"; });
  EXPECT_NE(run, docker_->calls.end()) << "the new container must be created after the removal";
}

TEST_F(ReconcileTest, StaleEpochIsSkippedButStillDesired) {
  reconcile({ondrelAllocation("a", 5)});
  // A copy, since the later round works on the same record.
  auto before = record("a");
  size_t calls = docker_->calls.size();
  reconcile({ondrelAllocation("a", 4)});
  EXPECT_EQ(record("a").placement_epoch, 5);
  EXPECT_EQ(record("a").runtime_id, before.runtime_id);
  EXPECT_TRUE(docker_->containers.contains("ondrel-deploy-a")) << "a skipped allocation is no orphan";
  // Only the orphan listing ran.
  EXPECT_EQ(docker_->calls.size(), calls + 1);
}

// An epoch stands for one fixed spec, so a change under the same epoch is reported once as a
// failure.
TEST_F(ReconcileTest, SpecChangeAtTheSameEpochFailsOnceThenKeepsTheContainer) {
  reconcile({ondrelAllocation("a", 1)});
  std::string id = record("a").runtime_id;
  Allocation changed = ondrelAllocation("a", 1);
  changed.spec->arguments = std::vector<std::string>{"sleep", "7200"};
  reconcile({changed});
  EXPECT_EQ(record("a").observed_state, "failed");
  EXPECT_EQ(record("a").last_error, "allocation spec changed without a placement epoch increase");
  // The failed attempt already records the digest of the changed spec, so the following attempt
  // sees no difference any more.
  EXPECT_EQ(record("a").spec_digest, allocationSpecDigest(*changed.spec));
  advance(15s);
  reconcile({changed});
  EXPECT_EQ(record("a").observed_state, "running");
  EXPECT_EQ(record("a").runtime_id, id);
  // The container is kept as it is, still running with the arguments of the first spec. Only a
  // higher epoch would have replaced it.
  EXPECT_EQ(docker_->count("run"), 1u);
}

TEST_F(ReconcileTest, DeletedAllocationsAreRemovedThenForgotten) {
  reconcile({ondrelAllocation("a", 1)});
  // Deletion takes two rounds: the record stays as "deleted" while the allocation is still listed,
  // and is dropped by the first round that no longer lists it.
  reconcile({deleted(ondrelAllocation("a", 1))});
  EXPECT_EQ(record("a").observed_state, "deleted");
  EXPECT_TRUE(record("a").runtime_id.empty());
  EXPECT_FALSE(docker_->containers.contains("ondrel-deploy-a"));
  reconcile({});
  EXPECT_FALSE(executor_->ledger().records.contains("a"));

  // Never known and without a spec: nothing names its container.
  Allocation unknown = deleted(ondrelAllocation("b", 1));
  unknown.spec.reset();
  reconcile({unknown});
  EXPECT_EQ(record("b").observed_state, "failed");
  EXPECT_EQ(record("b").last_error, "cannot delete allocation without a recorded runtime name");
  EXPECT_EQ(record("b").failures, 1);

  // A name that breaks the runtime name rule never reaches the ledger.
  Allocation garbled = deleted(ondrelAllocation("c", 1));
  // The explicit length of 9 keeps the embedded NUL and the "db" behind it. Built from the literal
  // alone, the string would end at "victim", an ordinary name.
  garbled.spec->runtime_name = std::string("victim\0db", 9);
  reconcile({garbled});
  EXPECT_EQ(record("c").last_error, "managed runtime name is invalid");
  EXPECT_TRUE(record("c").runtime_name.empty());
}

TEST_F(ReconcileTest, OrphansAreRemovedAndTheirRecordsDropped) {
  reconcile({ondrelAllocation("a", 1), ondrelAllocation("b", 1)});
  docker_->add("ondrel-deploy-x", "x", 3);                        // labelled, unknown to the ledger
  // The listing shows several names as one comma-separated value, which is not a single valid
  // runtime name, so the sweep leaves this container alone despite its labels.
  docker_->add("other,name", "y", 1);                             // a container with several names
  // Without the managed labels a container is outside the sweep, whatever the ledger holds.
  docker_->containers["plain"] = {"f00", "running", {}, {}, ""};  // not managed
  reconcile({ondrelAllocation("a", 1)});
  EXPECT_TRUE(docker_->containers.contains("ondrel-deploy-a"));
  EXPECT_FALSE(docker_->containers.contains("ondrel-deploy-b"));
  EXPECT_FALSE(docker_->containers.contains("ondrel-deploy-x"));
  EXPECT_TRUE(docker_->containers.contains("other,name"));
  EXPECT_TRUE(docker_->containers.contains("plain"));
  EXPECT_FALSE(executor_->ledger().records.contains("b"));
  EXPECT_TRUE(executor_->ledger().records.contains("a"));
}

// With no listing the executor cannot tell what is an orphan, so it removes no container and
// forgets no record, even for an allocation that is no longer desired.
TEST_F(ReconcileTest, FailingListingSkipsBothSweeps) {
  reconcile({ondrelAllocation("a", 1)});
  docker_->psFails = true;
  reconcile({});
  EXPECT_TRUE(docker_->containers.contains("ondrel-deploy-a"));
  EXPECT_TRUE(executor_->ledger().records.contains("a"));
}

TEST_F(ReconcileTest, FailedOrphanRemovalKeepsTheRecord) {
  reconcile({ondrelAllocation("a", 1), ondrelAllocation("b", 1)});
  docker_->failingCommands = {"rm"};
  // A failed orphan removal does not fail the round. The record of "b" stays unchanged, so the
  // next round still knows the container and tries again.
  reconcile({ondrelAllocation("a", 1)});
  EXPECT_TRUE(docker_->containers.contains("ondrel-deploy-b"));
  EXPECT_EQ(record("b").observed_state, "running");
  docker_->failingCommands.clear();
  reconcile({ondrelAllocation("a", 1)});
  EXPECT_FALSE(docker_->containers.contains("ondrel-deploy-b"));
  EXPECT_FALSE(executor_->ledger().records.contains("b"));
}

// With no runtime name on record there is nothing to stop or remove, so the record can go without
// a Docker command of its own.
TEST_F(ReconcileTest, LedgerRecordWithoutRuntimeNameIsDroppedWithoutDocker) {
  Allocation broken = ondrelAllocation("a", 1);
  broken.spec.reset();
  reconcile({broken});
  size_t calls = docker_->calls.size();
  reconcile({});
  EXPECT_FALSE(executor_->ledger().records.contains("a"));
  EXPECT_EQ(docker_->calls.size(), calls + 1) << "only the listing";
}

TEST_F(ReconcileTest, ContainersOfOthersAreNeverRemoved) {
  // Same name, no ownership labels.
  docker_->containers["ondrel-deploy-a"] = {"f00", "running", {}, {}, ""};
  reconcile({ondrelAllocation("a", 1)});
  EXPECT_EQ(record("a").last_error, "runtime ondrel-deploy-a exists but is not owned by allocation a");
  EXPECT_EQ(docker_->containers.at("ondrel-deploy-a").id, "f00");

  // Same allocation, newer epoch than desired: left running.
  docker_->add("ondrel-deploy-b", "b", 9);
  // The existing container is at epoch 9 and the request at 2. A newer placement wins, so the
  // older request fails instead of replacing it.
  reconcile({ondrelAllocation("b", 2)});
  EXPECT_EQ(record("b").last_error, "runtime ondrel-deploy-b has newer placement epoch 9");
  EXPECT_TRUE(docker_->containers.contains("ondrel-deploy-b"));
  EXPECT_EQ(docker_->count("rm"), 0u);

  // Removal for another allocation, or past the allowed epoch, is refused.
  EXPECT_EQ(executor_->removeManagedContainer(ctx_, "ondrel-deploy-b", "a", 100).error().message(),
            "refusing to remove runtime ondrel-deploy-b owned by another allocation");
  EXPECT_EQ(executor_->removeManagedContainer(ctx_, "ondrel-deploy-b", "b", 8).error().message(),
            "refusing to remove runtime ondrel-deploy-b at newer placement epoch 9");
  // A container that does not exist counts as removed, which makes removal repeatable.
  EXPECT_TRUE(executor_->removeManagedContainer(ctx_, "ondrel-deploy-none", "b", 8));
  // No owner label, or a blank one, is no owner: not even of a blank id.
  docker_->add("ondrel-deploy-c", "", 1);
  for (const char* name : {"ondrel-deploy-a", "ondrel-deploy-c"}) {
    auto removed = executor_->removeManagedContainer(ctx_, name, "", 100);
    ASSERT_FALSE(removed) << name;
    EXPECT_EQ(removed.error().message(), fmt::format("refusing to remove runtime {} owned by another allocation", name));
  }
  EXPECT_EQ(docker_->count("rm"), 0u);
}

TEST_F(ReconcileTest, BlankIdsLeaveAnOperatorsContainerAlone) {
  docker_->containers["victim-db"] = {"f00", "running", {}, {}, ""};
  // {"id":"","desired_state":"deleted","spec":{"runtime_name":"victim-db"}}
  Allocation removal;
  removal.desired_state = "deleted";
  removal.spec = AllocationSpec{};
  removal.spec->runtime_name = "victim-db";
  reconcile({removal});
  EXPECT_EQ(record("").observed_state, "failed");
  EXPECT_EQ(record("").last_error, "allocation id is required");
  // The refusal is recorded under the blank id but without the requested name, because a later
  // sweep would act on a recorded name.
  EXPECT_TRUE(record("").runtime_name.empty());

  // Refused at admission, then no longer listed: the ledger sweep finds no name to remove.
  Allocation blank = ondrelAllocation(" ", 1);
  blank.spec->runtime_name = "victim-db";
  reconcile({blank});
  EXPECT_EQ(record(" ").last_error, "allocation id is required");
  EXPECT_TRUE(record(" ").runtime_name.empty());
  reconcile({});
  EXPECT_TRUE(executor_->ledger().records.empty());
  EXPECT_TRUE(docker_->containers.contains("victim-db"));
  EXPECT_EQ(docker_->count("rm"), 0u);
}

TEST_F(ReconcileTest, SpecLabelsCannotSetTheOwnershipLabels) {
  // Labels are passed as key=value, so a key that itself holds "=" would shift the split:
  // "ondrel-cluster.allocation-id=x" with value "false" becomes
  // "ondrel-cluster.allocation-id=x=false", which Docker reads as the ownership label with value
  // "x=false". Comparing keys with the reserved names alone would miss this.
  const std::string keys[] = {"ondrel-cluster.allocation-id=x", "ondrel-cluster.placement-epoch=0",
                              "ondrel-cluster.managed"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    std::string id = "a" + std::to_string(i);
    Allocation allocation = ondrelAllocation(id, 1);
    allocation.spec->labels = {{keys[i], "false"}};
    reconcile({allocation});
    // The second round falls inside the back-off and must leave the refusal in place without
    // creating anything.
    reconcile({allocation});
    EXPECT_EQ(record(id).observed_state, "failed") << keys[i];
    EXPECT_EQ(record(id).last_error, "allocation label is outside the managed namespace") << keys[i];
  }
  EXPECT_EQ(docker_->count("run"), 0u);
}

TEST_F(ReconcileTest, RenameAtTheSameEpochReplacesTheOldContainer) {
  reconcile({ondrelAllocation("a", 1)});
  Allocation renamed = ondrelAllocation("a", 1);
  renamed.spec->runtime_name = "ondrel-deploy-a2";
  // A new runtime name changes the spec, so without an epoch increase the first attempt is refused
  // like other spec changes. The retry then creates the new container and removes the one under
  // the old name.
  reconcile({renamed});
  EXPECT_EQ(record("a").last_error, "allocation spec changed without a placement epoch increase");
  advance(15s);
  reconcile({renamed});
  ASSERT_EQ(record("a").observed_state, "running") << record("a").last_error;
  EXPECT_FALSE(docker_->containers.contains("ondrel-deploy-a"));
  EXPECT_TRUE(docker_->containers.contains("ondrel-deploy-a2"));
  reconcile({deleted(renamed)});
  EXPECT_TRUE(docker_->containers.empty());

  // A container under the old name that is not this allocation's stays.
  reconcile({ondrelAllocation("b", 1)});
  // Overwrites the entry of "b" with a container that has no labels, as if someone had taken over
  // the name after the ledger recorded it.
  docker_->containers["ondrel-deploy-b"] = {"f00", "running", {}, {}, ""};
  Allocation other = ondrelAllocation("b", 1);
  other.spec->runtime_name = "ondrel-deploy-b2";
  reconcile({other});
  advance(15s);
  reconcile({other});
  ASSERT_EQ(record("b").observed_state, "running") << record("b").last_error;
  EXPECT_EQ(docker_->containers.at("ondrel-deploy-b").id, "f00");
}

TEST_F(ReconcileTest, FailedAttemptsKeepTheNameOfTheContainerOnRecord) {
  // A new epoch under a new name whose fence fails once.
  reconcile({ondrelAllocation("a", 1)});
  docker_->failingCommands = {"rm"};
  Allocation next = ondrelAllocation("a", 2);
  next.spec->runtime_name = "ondrel-deploy-a2";
  reconcile({next});
  EXPECT_TRUE(record("a").last_error.starts_with("fence previous placement: docker rm failed")) << record("a").last_error;
  // The record keeps the name under which a container actually exists, not the one asked for. With
  // the new name stored here, the retry could no longer find the old container and would leave it
  // running beside the new one.
  EXPECT_EQ(record("a").runtime_name, "ondrel-deploy-a");
  docker_->failingCommands.clear();
  advance(15s);
  reconcile({next});
  ASSERT_EQ(record("a").observed_state, "running") << record("a").last_error;
  EXPECT_FALSE(docker_->containers.contains("ondrel-deploy-a"));

  // A refused spec at a new epoch: deleting it still finds the running container.
  reconcile({ondrelAllocation("b", 1)});
  Allocation refused = ondrelAllocation("b", 2);
  refused.spec->runtime_name = "ondrel-deploy-b2";
  refused.spec->image.clear();
  reconcile({refused});
  EXPECT_EQ(record("b").last_error, "invalid allocation image");
  advance(15s);
  // The desired spec names "ondrel-deploy-b2", which was never created. The deletion must go by
  // the recorded name to reach the container of epoch 1.
  reconcile({deleted(refused)});
  EXPECT_EQ(record("b").observed_state, "deleted");
  EXPECT_FALSE(docker_->containers.contains("ondrel-deploy-b"));
}

// Docker's plain inspect resolves a name to an image as well as to a container. An image with this
// name must not be mistaken for an existing container that belongs to someone else.
TEST_F(ReconcileTest, ImageNamedLikeTheContainerDoesNotAnswerForIt) {
  docker_->localImages.insert("ondrel-deploy-a");
  reconcile({ondrelAllocation("a", 1)});
  EXPECT_EQ(record("a").observed_state, "running") << record("a").last_error;
}

TEST_F(ReconcileTest, StoppedContainerOfTheSameEpochIsStartedAgain) {
  reconcile({ondrelAllocation("a", 1)});
  std::string id = record("a").runtime_id;
  docker_->containers.at("ondrel-deploy-a").status = "exited";
  reconcile({ondrelAllocation("a", 1)});
  EXPECT_EQ(docker_->count("start"), 1u);
  EXPECT_EQ(docker_->containers.at("ondrel-deploy-a").status, "running");
  // The same id shows that the container was started, not replaced.
  EXPECT_EQ(record("a").runtime_id, id);
}

TEST_F(ReconcileTest, LedgerSurvivesARestart) {
  Allocation broken = ondrelAllocation("b", 3);
  // An empty image makes "b" fail, so the file holds both a running record and one in back-off.
  broken.spec->image = "";
  reconcile({ondrelAllocation("a", 1), broken});
  // Copied because open() destroys the executor that owns these records.
  auto before = executor_->ledger().records;
  open();
  EXPECT_EQ(executor_->ledger().records.size(), 2u);
  EXPECT_EQ(record("a").runtime_id, before.at("a").runtime_id);
  EXPECT_EQ(record("b").failures, 1);
  EXPECT_TRUE(record("b").retry_not_before.equal(before.at("b").retry_not_before));
  // The back-off carries over: not retried before its time.
  size_t runs = docker_->count("run");
  reconcile({ondrelAllocation("a", 1), broken});
  EXPECT_EQ(record("b").failures, 1);
  EXPECT_EQ(docker_->count("run"), runs);
}

TEST_F(ReconcileTest, SteadySyncListsOnceAndInspectsNothing) {
  std::vector<Allocation> allocations = {ondrelAllocation("a", 1), ondrelAllocation("b", 3), ondrelAllocation("c", 1)};
  reconcile(allocations);
  auto before = executor_->ledger().records;
  // Inode and modification time are taken after the first round, so that a rewrite with identical
  // content would still be noticed.
  auto ledgerFile = fileIdentity(dir_.file("allocations.json"));
  // Drops the calls of the first round so that the counts below cover the second round alone.
  docker_->calls.clear();
  reconcile(allocations);
  ASSERT_EQ(docker_->calls.size(), 1u) << "one listing, nothing else";
  EXPECT_EQ(docker_->calls[0][0], "ps");
  EXPECT_EQ(fileIdentity(dir_.file("allocations.json")), ledgerFile) << "an unchanged ledger is not rewritten";
  for (const auto& [id, prior] : before) {
    EXPECT_EQ(record(id).observed_state, "running") << id;
    EXPECT_EQ(record(id).runtime_id, prior.runtime_id) << id;
    EXPECT_EQ(record(id).runtime_id, docker_->containers.at("ondrel-deploy-" + id).id) << id;
  }
}

TEST_F(ReconcileTest, ListingGivenBySyncCallerIsReadInsteadOfListingAgain) {
  std::vector<Allocation> allocations = {ondrelAllocation("a", 1), ondrelAllocation("b", 1)};
  reconcile(allocations);
  docker_->add("orphan", "gone", 1, "running");
  // Taken after the orphan was added, so the listing handed over below includes it.
  auto listed = executor_->listContainers(ctx_);
  ASSERT_TRUE(listed) << listed.error().message();
  docker_->calls.clear();

  ASSERT_TRUE(executor_->reconcile(ctx_, allocations, *listed));
  EXPECT_EQ(docker_->count("ps"), 0u);
  // A listing may be out of date by the time it is used, so removal looks at the container again
  // first. The two steady allocations need no such look.
  EXPECT_EQ(docker_->count("inspect"), 1u) << "only the orphan's, right before its removal";
  EXPECT_FALSE(docker_->containers.contains("orphan"));
  EXPECT_EQ(record("a").observed_state, "running");
  EXPECT_EQ(record("b").observed_state, "running");
}

// Whatever the listing does not show as this allocation's recorded container,
// running at its epoch, is inspected and converged as before.
TEST_F(ReconcileTest, AnythingButASteadyContainerIsInspectedFirst) {
  struct row {
    const char* name;
    // Receives the recorded id so that a row can build a foreign container that carries it, which
    // shows that a matching id alone does not prove ownership.
    std::function<void(FakeDocker&, const std::string& recordedId)> change;
    std::string state;
    std::string error;
    // Compared only for rows that end up running.
    bool sameId;
  };
  auto relabel = [](const char* key, std::string value) {
    // Key and value are captured by copy, because the returned function is stored in the table and
    // runs after this call has ended.
    return [key, value](FakeDocker& docker, const std::string&) {
      docker.containers.at("ondrel-deploy-a").labels[key] = value;
    };
  };
  const std::string notOwned = "runtime ondrel-deploy-a exists but is not owned by allocation a";
  const std::vector<row> rows = {
      {"stopped: started again", [](FakeDocker& d, auto&) { d.containers.at("ondrel-deploy-a").status = "exited"; },
       "running", "", true},
      {"missing: created again", [](FakeDocker& d, auto&) { d.containers.clear(); }, "running", "", false},
      {"another container of the allocation: its id reported",
       [](FakeDocker& d, auto&) { d.add("ondrel-deploy-a", "a", 1); }, "running", "", false},
      {"older epoch: replaced", relabel("ondrel-cluster.placement-epoch", "0"), "running", "", false},
      {"newer epoch: refused", relabel("ondrel-cluster.placement-epoch", "2"), "failed",
       "runtime ondrel-deploy-a has newer placement epoch 2", true},
      {"foreign with the recorded id",
       [](FakeDocker& d, const std::string& id) { d.containers["ondrel-deploy-a"] = {id, "running", {}, {}, ""}; },
       "failed", notOwned, true},
      {"blank owner", relabel("ondrel-cluster.allocation-id", " "), "failed", notOwned, true},
      {"another owner", relabel("ondrel-cluster.allocation-id", "b"), "failed", notOwned, true},
      {"owner holding a newline", relabel("ondrel-cluster.allocation-id", "a\n"), "failed", notOwned, true},
      {"owner holding the listing's separators", relabel("ondrel-cluster.allocation-id", "a\",\"running"), "failed",
       notOwned, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from an empty engine and no ledger. The file has to be removed before
    // open(), which loads it, and open() has to follow the new engine, because the previous
    // executor still holds the old one.
    docker_ = std::make_shared<FakeDocker>();
    docker_->localImages.insert("registry.example/app:1");
    std::filesystem::remove(dir_.file("allocations.json"));
    open();
    reconcile({ondrelAllocation("a", 1)});
    std::string recordedId = record("a").runtime_id;
    r.change(*docker_, recordedId);
    docker_->calls.clear();
    reconcile({ondrelAllocation("a", 1)});
    // The listing, then the inspect before anything acts.
    ASSERT_GE(docker_->calls.size(), 2u);
    EXPECT_EQ(docker_->calls[0][0], "ps");
    EXPECT_EQ(docker_->calls[1].front(), "inspect");
    EXPECT_EQ(docker_->calls[1].back(), "ondrel-deploy-a");
    EXPECT_EQ(record("a").observed_state, r.state);
    EXPECT_EQ(record("a").last_error, r.error);
    if (r.state == "running") {
      EXPECT_EQ(record("a").runtime_id, docker_->containers.at("ondrel-deploy-a").id);
      EXPECT_EQ(record("a").runtime_id == recordedId, r.sameId);
      EXPECT_EQ(docker_->containers.at("ondrel-deploy-a").status, "running");
    }
  }
}

TEST_F(ReconcileTest, OrphanSweepReadsOwnerLabelsWhole) {
  reconcile({ondrelAllocation("a", 1)});
  // Printed field by field, such labels could pass for lines of their own
  // naming "a"'s container; whole, they name no allocation the agent can have.
  docker_->add("ondrel-deploy-x", "x\nondrel-deploy-a\tz", 1);
  docker_->add("ondrel-deploy-y", "y\tondrel-deploy-a", 1);
  docker_->calls.clear();
  reconcile({ondrelAllocation("a", 1)});
  ASSERT_EQ(docker_->calls.size(), 1u) << docker_->calls.back()[0] << " " << docker_->calls.back().back();
  EXPECT_EQ(docker_->calls[0][0], "ps");
  // All three containers remain: neither odd label was taken for an orphan to remove, nor did it
  // affect the container of "a".
  EXPECT_EQ(docker_->containers.size(), 3u);
}

TEST(ReconcileSaveTest, SaveFailureStopsTheRound) {
  testsupport::TempDir dir;
  auto docker = std::make_shared<FakeDocker>();
  docker->localImages.insert("registry.example/app:1");
  executorSettings settings;
  settings.DockerBinary = "/bin/true";
  // The directory "state" does not exist yet, so construction finds no ledger and succeeds. It is
  // blocked only afterwards, which leaves the save as the step that fails.
  settings.AllocationStatePath = dir.file("state/allocations.json");
  auto executor = newAllocationExecutor(settings, {docker, {}});
  ASSERT_TRUE(executor);
  // A file where the ledger's directory should be: even root cannot save.
  testsupport::writeFile(dir.file("state"), "");
  // The container of "b" is created before the save fails, and "c" is never reached. The ledger is
  // thus saved between allocations, and a failed save ends the round before further containers are
  // created that could not be recorded.
  auto result =
      (*executor)->reconcile(base::Context::background(), {ondrelAllocation("b", 1), ondrelAllocation("c", 1)});
  EXPECT_FALSE(result);
  EXPECT_TRUE(docker->containers.contains("ondrel-deploy-b"));
  EXPECT_FALSE(docker->containers.contains("ondrel-deploy-c"));
  EXPECT_EQ(docker->count("ps"), 1u) << "only the opening listing: no sweep after a failed save";
}

TEST_F(ReconcileTest, StopInTheMiddleKeepsThePreviousOutcome) {
  reconcile({ondrelAllocation("a", 1), ondrelAllocation("b", 1)});
  auto before = executor_->ledger().records;
  // Stopped, so its convergence reaches Docker.
  docker_->containers.at("ondrel-deploy-a").status = "exited";
  // A context of its own, derived from ctx_, so that cancelling it leaves the fixture's context
  // usable.
  auto stopping = base::Context::withCancel(ctx_);
  docker_->onCall = [&](const std::vector<std::string>& args) {
    // Cancels during the inspect of "a", after the listing and before the container is started,
    // which is the middle of a convergence.
    if (args[0] == "inspect" && args.back() == "ondrel-deploy-a") stopping->cancel();
  };
  auto result = executor_->reconcile(stopping, {ondrelAllocation("a", 1), ondrelAllocation("b", 1)});
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::isCancelled(result.error()));
  // Cancellation is not a failure of the allocation: the record keeps its earlier state and id and
  // does not turn to "failed".
  EXPECT_EQ(record("a").observed_state, "running");
  EXPECT_EQ(record("a").runtime_id, before.at("a").runtime_id);
  open();
  EXPECT_EQ(record("a").observed_state, "running") << "nothing of the cut round reached the file";
}

TEST(NewAllocationExecutorTest, RefusesWithoutDockerOrWithABrokenLedger) {
  testsupport::TempDir dir;
  executorSettings settings;
  settings.DockerBinary = dir.file("no-docker");
  settings.AllocationStatePath = dir.file("allocations.json");
  auto missing = newAllocationExecutor(settings);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("allocation executor requires Docker: "))
      << missing.error().message();

  // The binary check comes first, so it has to pass before the broken ledger can be reached.
  settings.DockerBinary = "/bin/true";
  // An unterminated JSON array. A ledger that cannot be decoded stops construction instead of
  // being treated as empty.
  testsupport::writeFile(settings.AllocationStatePath, "[");
  auto broken = newAllocationExecutor(settings);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("decode allocation ledger: ")) << broken.error().message();
}

TEST(AllocationRetryBackoffTest, DoublesFrom15SecondsUpTo600) {
  // The seventh failure would give 960 and is capped. The entry for 1000 shows that the cap also
  // holds where plain doubling, 15 times 2 to the power of 999, would overflow 64 bits.
  const std::pair<int64_t, base::Duration> table[] = {{1, 15s},  {2, 30s},  {3, 60s},  {4, 120s},
                                                      {5, 240s}, {6, 480s}, {7, 600s}, {1000, 600s}};
  for (auto [failures, delay] : table) EXPECT_EQ(allocationRetryBackoff(failures), delay) << failures;
}

}  // namespace
}  // namespace executor
