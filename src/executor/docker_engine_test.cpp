// The Docker driver against a real engine: a dockerd of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/strings.h"
#include "executor/executor.h"
#include "executor/testing/allocations.h"
#include "support/dockerd.h"

namespace executor {
namespace {

using testsupport::TestDockerd;

Allocation busyboxAllocation(const std::string& id, int64_t epoch) {
  return testing::ondrelAllocation(id, epoch, TestDockerd::kImage);
}

// One engine serves the whole suite, while each test gets its own executor, state file and
// environment directory. Containers are cleared after each test, because the tests reuse the same
// names.
class DockerEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string whyNot;
    // Held as a raw pointer from here until TearDownTestSuite deletes it. Null means that no
    // engine could be started, with the reason in whyNot.
    engine_ = TestDockerd::start(whyNot).release();
    // Set just when there is no engine, which is the one case in which SetUp reads it.
    if (engine_ == nullptr) skipReason_ = new std::string(whyNot);
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    if (engine_ == nullptr) GTEST_SKIP() << *skipReason_;
    // Environment files land here, so the test can see that none is left.
    envDir_ = dir_.file("tmp");
    std::filesystem::create_directories(envDir_);
    ::setenv("TMPDIR", envDir_.c_str(), 1);
    executorSettings settings;
    // The executor and the test's direct calls reach the same engine, so either sees the
    // containers of the other.
    settings.DockerBinary = engine_->dockerWrapper();
    settings.AllocationStatePath = dir_.file("allocations.json");
    auto created = newAllocationExecutor(settings);
    ASSERT_TRUE(created) << created.error().message();
    executor_ = std::move(*created);
  }

  void TearDown() override {
    ::unsetenv("TMPDIR");
    // TearDown also runs after a skip in SetUp, when there is no engine to ask.
    if (engine_ != nullptr) {
      // The views point into this text: it must outlive the loop.
      std::string ids = engine_->dockerText({"ps", "--all", "--quiet"});
      for (auto id : base::splitFields(ids)) {
        // Forced, since most of these containers are still running and a plain rm would refuse
        // them.
        engine_->docker({"rm", "--force", std::string(id)});
      }
    }
  }

  // at() throws for an allocation without a record, so a test stops at the lookup instead of
  // reading an empty one.
  const allocationRecord& record(const std::string& id) { return executor_->ledger().records.at(id); }
  // A failed ASSERT leaves this helper and not the calling test, which goes on to its own checks.
  void reconcile(const std::vector<Allocation>& allocations) { ASSERT_TRUE(executor_->reconcile(ctx_, allocations)); }
  std::string inspect(const std::string& format, const std::string& name) {
    return engine_->dockerText({"inspect", "--format", format, name});
  }

  static TestDockerd* engine_;
  static std::string* skipReason_;
  testsupport::TempDir dir_;
  std::string envDir_;
  base::ContextPtr ctx_ = base::Context::background();
  std::unique_ptr<allocationExecutor> executor_;
};

TestDockerd* DockerEngineTest::engine_ = nullptr;
std::string* DockerEngineTest::skipReason_ = nullptr;

// Follows one allocation through creation, a restart at the same epoch and replacement at the
// next. The container id shows which happened: unchanged after the restart, different after the
// replacement.
TEST_F(DockerEngineTest, RunsRestartsAndFencesAnAllocation) {
  reconcile({busyboxAllocation("a", 1)});
  ASSERT_EQ(record("a").observed_state, "running") << record("a").last_error;
  const std::string name = "ondrel-deploy-a";
  std::string id = record("a").runtime_id;
  EXPECT_EQ(inspect("{{.Id}}", name), id);
  EXPECT_EQ(inspect("{{.State.Status}}", name), "running");
  EXPECT_EQ(
      inspect(
          R"({{index .Config.Labels "ondrel-cluster.managed"}} {{index .Config.Labels "ondrel-cluster.allocation-id"}} {{index .Config.Labels "ondrel-cluster.placement-epoch"}})",
          name),
      "true a 1");
  // One core reads as 1000000000 billionths of a CPU, and 67108864 bytes are 64 MiB.
  EXPECT_EQ(inspect("{{.HostConfig.NanoCpus}} {{.HostConfig.Memory}} {{.HostConfig.RestartPolicy.Name}}", name),
            "1000000000 67108864 unless-stopped");
  // An empty environment is an empty file: nothing but the image's own.
  EXPECT_EQ(inspect("{{len .Config.Env}}", name), "0");
  EXPECT_TRUE(testsupport::listDir(envDir_).empty());

  // Stopped by hand: started again, same container.
  ASSERT_EQ(engine_->docker({"stop", "--time", "0", name}).exitCode, 0);
  EXPECT_EQ(inspect("{{.State.Status}}", name), "exited");
  reconcile({busyboxAllocation("a", 1)});
  EXPECT_EQ(record("a").runtime_id, id);
  EXPECT_EQ(inspect("{{.State.Status}}", name), "running");

  // A new placement epoch: the old container goes, a new one runs.
  Allocation next = busyboxAllocation("a", 2);
  // The space in the value shows that the environment file carries a line whole, without splitting
  // or quoting it.
  next.spec->environment = {{"GREETING", "hello world"}};
  reconcile({next});
  ASSERT_EQ(record("a").observed_state, "running") << record("a").last_error;
  EXPECT_NE(record("a").runtime_id, id);
  EXPECT_EQ(inspect("{{.Id}}", name), record("a").runtime_id);
  EXPECT_EQ(inspect(R"({{index .Config.Labels "ondrel-cluster.placement-epoch"}})", name), "2");
  EXPECT_EQ(inspect("{{json .Config.Env}}", name), R"(["GREETING=hello world"])");
  // Looked up by id, because the name now belongs to the new container.
  EXPECT_EQ(engine_->docker({"inspect", id}).exitCode, 1) << "the old container is gone";
  EXPECT_TRUE(testsupport::listDir(envDir_).empty());
}

TEST_F(DockerEngineTest, LeavesForeignContainersAloneAndSweepsOrphans) {
  // A container of that name without the ownership labels.
  ASSERT_EQ(engine_
                ->docker({"run", "--detach", "--name", "ondrel-deploy-a", "--entrypoint", "/bin/sleep",
                          TestDockerd::kImage, "3600"})
                .exitCode,
            0);
  std::string foreign = inspect("{{.Id}}", "ondrel-deploy-a");
  // "a" is blocked by the foreign container, yet reconcile succeeds and "b" and "c" still run: the
  // refusal stays in the record of "a".
  reconcile({busyboxAllocation("a", 1), busyboxAllocation("b", 1), busyboxAllocation("c", 1)});
  EXPECT_EQ(record("a").last_error, "runtime ondrel-deploy-a exists but is not owned by allocation a");
  EXPECT_EQ(inspect("{{.Id}}", "ondrel-deploy-a"), foreign);
  ASSERT_EQ(record("b").observed_state, "running") << record("b").last_error;
  ASSERT_EQ(record("c").observed_state, "running") << record("c").last_error;

  // "b" is deleted, "c" is no longer listed: both containers go.
  Allocation deleted = busyboxAllocation("b", 1);
  // The two ways out differ in the ledger: "b", marked deleted, keeps a record that reports it,
  // while "c", no longer listed, loses its record along with its container.
  deleted.desired_state = "deleted";
  reconcile({busyboxAllocation("a", 1), deleted});
  EXPECT_EQ(record("b").observed_state, "deleted");
  EXPECT_TRUE(record("b").runtime_id.empty());
  EXPECT_FALSE(executor_->ledger().records.contains("c"));
  EXPECT_EQ(engine_->docker({"inspect", "ondrel-deploy-b"}).exitCode, 1);
  EXPECT_EQ(engine_->docker({"inspect", "ondrel-deploy-c"}).exitCode, 1);
  EXPECT_EQ(inspect("{{.Id}}", "ondrel-deploy-a"), foreign);

  auto observations = executor_->observations();
  // "a" and "b" remain to be reported; "c" went with its record.
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_EQ(observations[1].allocation_id, "b");
  EXPECT_EQ(observations[1].observed_state, "deleted");
}

// Docker's own listing: full ids, and label values that cannot pose as
// another field or line, whatever they hold.
TEST_F(DockerEngineTest, ListingReadsFullIdsAndLabelsWhole) {
  reconcile({busyboxAllocation("a", 1)});
  ASSERT_EQ(record("a").observed_state, "running") << record("a").last_error;
  // Printed raw, this value would close its own array and add a line claiming to be
  // "ondrel-deploy-a" with id "f00". As JSON its quotes, newlines and tab are escaped, so it stays
  // one field.
  const std::string forged = "x\"]\n[\"ondrel-deploy-a\",\"f00\",\"running\",\"z\",\"1\"]\n\tondrel-deploy-a\tz";
  ASSERT_EQ(engine_
                ->docker({"run", "--detach", "--name", "ondrel-deploy-x", "--label", "ondrel-cluster.managed=true",
                          "--label", "ondrel-cluster.allocation-id=" + forged, "--label",
                          "ondrel-cluster.placement-epoch=+1", "--entrypoint", "/bin/sleep", TestDockerd::kImage,
                          "3600"})
                .exitCode,
            0);
  // Created but not started, so it raises the total to 3 and leaves the running count at 2.
  ASSERT_EQ(engine_->docker({"create", "--name", "unmanaged", "--entrypoint", "/bin/sleep", TestDockerd::kImage, "1"}).exitCode, 0);

  auto listing = executor_->listContainers(ctx_);
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->containers.size(), 2u);
  EXPECT_EQ(listing->total, 3) << "the unmanaged container is counted, not listed";
  EXPECT_EQ(listing->running, 2);
  const listedContainer* a = listing->find("ondrel-deploy-a");
  ASSERT_NE(a, nullptr);
  // Compares all five fields at once, which also ties the listed id to the one the executor
  // recorded at creation.
  EXPECT_EQ(*a, (listedContainer{"ondrel-deploy-a", record("a").runtime_id, "running", "a", 1}));
  // A full id has 64 hex digits; a shortened one would not equal the recorded id.
  EXPECT_EQ(a->id.size(), 64u);
  const listedContainer* x = listing->find("ondrel-deploy-x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->owner, forged);
  // The label was written as "+1" and reads as the number 1.
  EXPECT_EQ(x->epoch, 1);

  // At rest the same container stays on record, and the forged one is left alone.
  std::string id = record("a").runtime_id;
  reconcile({busyboxAllocation("a", 1)});
  EXPECT_EQ(record("a").runtime_id, id);
  EXPECT_EQ(inspect("{{.State.Status}}", "ondrel-deploy-a"), "running");
  EXPECT_EQ(inspect("{{.State.Status}}", "ondrel-deploy-x"), "running");
}

TEST_F(DockerEngineTest, FailedRunLeavesNoEnvironmentFile) {
  // The limit is refused by the engine during `docker run`, after the environment file has been
  // written, which is the path where a leftover would show.
  Allocation tooSmall = busyboxAllocation("a", 1);
  tooSmall.spec->environment = {{"SECRET", "s3cret"}};
  tooSmall.resources.memory_bytes = 1024;  // below the engine's minimum
  reconcile({tooSmall});
  EXPECT_EQ(record("a").observed_state, "failed");
  // Just the start is compared, because the rest is the engine's own wording.
  EXPECT_TRUE(record("a").last_error.starts_with("docker run failed: exit status")) << record("a").last_error;
  // The value travels in a file and not on the command line, and the error names just the first
  // argument, so it has no way into the message from here.
  EXPECT_EQ(record("a").last_error.find("s3cret"), std::string::npos);
  EXPECT_TRUE(testsupport::listDir(envDir_).empty());
}

// Docker's full inspect output of this container, and its labels alone, are
// past the output cap.
TEST_F(DockerEngineTest, ContainerWithLargeInspectOutputIsStillFencedAndDeleted) {
  Allocation large = busyboxAllocation("a", 1);
  // 17 values of 8000 bytes make 136000, above the cap of 131072.
  for (int i = 0; i < 17; ++i) large.spec->environment["VALUE_" + std::to_string(i)] = std::string(8000, 'e');
  // Three labels of 50000 bytes make 150000, so the labels by themselves are past the cap as well.
  for (int i = 0; i < 3; ++i) large.spec->labels["ondrel-cluster.note-" + std::to_string(i)] = std::string(50000, 'l');
  reconcile({large});
  ASSERT_EQ(record("a").observed_state, "running") << record("a").last_error;
  std::string first = record("a").runtime_id;
  // Confirms the premise: if the full output were to fit, the rest of the test would prove
  // nothing.
  ASSERT_GT(engine_->dockerText({"inspect", "ondrel-deploy-a"}).size(), 131072u);

  // Replacing the container means reading its owner and epoch first. Output cut at the cap would
  // not parse as JSON, so this works just because the executor asks for less than the full inspect
  // output.
  large.placement_epoch = 2;
  reconcile({large});
  ASSERT_EQ(record("a").observed_state, "running") << record("a").last_error;
  EXPECT_NE(record("a").runtime_id, first);
  EXPECT_EQ(engine_->docker({"inspect", first}).exitCode, 1) << "fenced";

  // Deletion reads the same labels before it removes anything, so it is tried on the large
  // container too.
  large.desired_state = "deleted";
  reconcile({large});
  EXPECT_EQ(record("a").observed_state, "deleted") << record("a").last_error;
  EXPECT_EQ(engine_->docker({"inspect", "ondrel-deploy-a"}).exitCode, 1);
}

// A plain `docker inspect` looks at images as well as containers. With no container yet, the image
// tagged with that name could answer, and its JSON would be taken for a broken container instead
// of an absent one.
TEST_F(DockerEngineTest, ImageNamedLikeTheContainerDoesNotAnswerForIt) {
  ASSERT_EQ(engine_->docker({"tag", TestDockerd::kImage, "ondrel-deploy-a"}).exitCode, 0);
  reconcile({busyboxAllocation("a", 1)});
  // The tag is dropped before the assertions, so a failed one cannot leave it behind in the engine
  // the other tests share.
  engine_->docker({"rmi", "ondrel-deploy-a"});
  ASSERT_EQ(record("a").observed_state, "running") << record("a").last_error;
  EXPECT_EQ(inspect("{{.Id}}", "ondrel-deploy-a"), record("a").runtime_id);
}

}  // namespace
}  // namespace executor
