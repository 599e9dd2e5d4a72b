/*
 * Runs dockerWithTimeout, and the executor methods built on it, against small shell scripts that
 * stand in for the docker client. The scripts decide exit status, output and delay, so failure
 * texts, truncation, the time limit, the pull fallback and inspect decoding can be checked without
 * an engine. Processes are really started through HostRunner, so pipes and kills are exercised
 * too.
 */
#include "executor/docker_command.h"

#include <gtest/gtest.h>

#include "executor/executor.h"
#include "support/testsupport.h"

namespace executor {
namespace {

using namespace std::chrono_literals;

// Small fake docker programs: what a failing or misbehaving client does.
class DockerCommandTest : public ::testing::Test {
 protected:
  // The script path is the same on each call, so a new body replaces the previous one. A program
  // returned earlier would then run the new script as well.
  dockerProgram fake(std::string_view body) {
    std::string path = dir_.file("docker");
    testsupport::writeScript(path, body);
    return {path, std::make_shared<base::proc::HostRunner>()};
  }

  // Builds a whole executor on a fake client, for tests that go through its public methods rather
  // than through dockerWithTimeout.
  std::unique_ptr<allocationExecutor> executorOn(std::string_view body) {
    auto program = fake(body);
    executorSettings settings;
    settings.DockerBinary = program.binary;
    settings.AllocationStatePath = dir_.file("allocations.json");
    auto created = newAllocationExecutor(settings);
    EXPECT_TRUE(created) << created.error().message();
    return std::move(*created);
  }

  testsupport::TempDir dir_;
  base::ContextPtr ctx_ = base::Context::background();
};

TEST_F(DockerCommandTest, FailureTextNamesTheCommandAndDockersWords) {
  struct failureCase {
    std::string script;
    std::vector<std::string> arguments;
    std::string message;
  };
  // In turn: stderr is preferred and trimmed even when stdout has text, stdout steps in when
  // stderr is silent, and with neither the message ends in a bare colon and space.
  const failureCase cases[] = {
      {"echo out; echo '  Error: boom  ' >&2; exit 3\n",
       {"inspect", "x"},
       "docker inspect failed: exit status 3: Error: boom"},
      {"echo '  only stdout '; exit 1\n", {"rm", "x"}, "docker rm failed: exit status 1: only stdout"},
      {"exit 1\n", {}, "docker command failed: exit status 1: "},
  };
  for (const auto& c : cases) {
    auto result = dockerWithTimeout(fake(c.script), ctx_, 30s, c.arguments);
    ASSERT_FALSE(result) << c.script;
    EXPECT_EQ(result.error().message(), c.message);
  }
  auto ok = dockerWithTimeout(fake("printf 'id\\n'\n"), ctx_, 30s, {"run"});
  ASSERT_TRUE(ok);
  // Output on success is handed back untrimmed, newline included; callers that want an id trim it
  // themselves.
  EXPECT_EQ(*ok, "id\n");
}

TEST_F(DockerCommandTest, OutputOverTheCapIsCutWithItsMarker) {
  // 131072 bytes and one more on each stream.
  auto program = fake("head -c 131073 /dev/zero | tr '\\0' a; head -c 131073 /dev/zero | tr '\\0' b >&2; exit 1\n");
  auto failed = dockerWithTimeout(program, ctx_, 30s, {"logs"});
  ASSERT_FALSE(failed);
  // Both streams overflow, yet the message holds the b's alone: each stream is cut on its own, and
  // stderr is the one quoted.
  std::string expected = "docker logs failed: exit status 1: " + std::string(131072, 'b') + "\n[truncated]";
  EXPECT_EQ(failed.error().message(), expected);

  auto full = dockerWithTimeout(fake("head -c 131073 /dev/zero | tr '\\0' a\n"), ctx_, 30s, {"ps"});
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, std::string(131072, 'a') + "\n[truncated]");
  // The cap is inclusive: exactly 131072 bytes pass whole and without a marker.
  auto exact = dockerWithTimeout(fake("head -c 131072 /dev/zero | tr '\\0' a\n"), ctx_, 30s, {"ps"});
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, std::string(131072, 'a'));
}

TEST_F(DockerCommandTest, HangingCommandIsKilledAtItsLimit) {
  auto started = std::chrono::steady_clock::now();
  // `exec` replaces the shell with sleep, so the process killed at 500ms is the one that hangs,
  // and no child is left holding the pipes open.
  auto hung = dockerWithTimeout(fake("echo waiting >&2; exec sleep 600\n"), ctx_, 500ms, {"pull", "x"});
  ASSERT_FALSE(hung);
  EXPECT_TRUE(base::isDeadlineExceeded(hung.error()));
  // Just the start is compared, since the text the script wrote before the kill may follow.
  EXPECT_TRUE(hung.error().message().starts_with("docker pull failed: context deadline exceeded"))
      << hung.error().message();
  // Far above the 500ms limit to allow for a slow machine, and far below the 600 seconds of sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST_F(DockerCommandTest, MissingObjectsAreRecognisedByDockersText) {
  EXPECT_FALSE(dockerObjectNotFound(base::Status{}));
  EXPECT_TRUE(dockerObjectNotFound(base::Error("docker inspect failed: exit status 1: Error: No such object: x")));
  // Matching ignores case, so a change of capitals in Docker's message does not matter.
  EXPECT_TRUE(dockerObjectNotFound(base::Error("Error: NO SUCH CONTAINER: x")));
  EXPECT_FALSE(dockerObjectNotFound(base::Error("docker inspect failed: exit status 1: Cannot connect")));
}

TEST_F(DockerCommandTest, FailedPullOfAnAbsentImageReturnsThePullFailure) {
  // The script answers by subcommand: both the pull and the local image lookup fail, with
  // different texts, which shows whose error is returned.
  auto executor = executorOn(
      "case \"$1\" in\n"
      "  pull) echo 'Error response from daemon: manifest unknown' >&2; exit 1;;\n"
      "  image) echo 'Error: No such image: app:1' >&2; exit 1;;\n"
      "esac\n");
  auto pulled = executor->ensureAllocationImage(ctx_, "app:1");
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message(),
            "docker pull failed: exit status 1: Error response from daemon: manifest unknown");
  // A blank image is refused before any docker command runs.
  EXPECT_EQ(executor->ensureAllocationImage(ctx_, " ").error().message(), "allocation image is required");

  // Here the pull fails but the lookup succeeds, so the local copy is enough and the pull failure
  // is dropped.
  auto local = executorOn("[ \"$1\" = pull ] && exit 1; exit 0\n");
  EXPECT_TRUE(local->ensureAllocationImage(ctx_, "app:1"));
}

TEST_F(DockerCommandTest, InspectRejectsMalformedOwnershipMetadata) {
  struct inspectCase {
    std::string output;
    std::string message;  // empty: accepted
  };
  const std::string malformed = "Docker returned malformed allocation ownership metadata";
  // An owner label demands a usable epoch: missing is malformed, while "x1" and a 20-digit number
  // too large for int64 are invalid. Null labels are accepted, because a container without an
  // owner is still a valid answer.
  const inspectCase cases[] = {
      {"{not json", malformed},
      {R"({"Id":"","State":{"Status":"running"}})", malformed},
      {R"({"Id":"c1","State":{"Status":""}})", malformed},
      {R"({"Id":"c1","State":{"Status":"running"},"Config":{"Labels":{"ondrel-cluster.allocation-id":"a"}}})",
       malformed},
      {R"({"Id":"c1","State":{"Status":"running"},"Config":{"Labels":{"ondrel-cluster.allocation-id":"a","ondrel-cluster.placement-epoch":"x1"}}})",
       "Docker allocation placement epoch is invalid"},
      {R"({"Id":"c1","State":{"Status":"running"},"Config":{"Labels":{"ondrel-cluster.allocation-id":"a","ondrel-cluster.placement-epoch":"99999999999999999999"}}})",
       "Docker allocation placement epoch is invalid"},
      {R"({"Id":"c1","State":{"Status":"exited"},"Config":{"Labels":{"ondrel-cluster.allocation-id":"a","ondrel-cluster.placement-epoch":"7"}}})",
       ""},
      {R"({"Id":"c1","State":{"Status":"running"},"Config":{"Labels":null}})", ""},
  };
  for (const auto& c : cases) {
    // The JSON goes through a file and `cat`, so its quotes and braces need no shell escaping.
    testsupport::writeFile(dir_.file("inspect.json"), c.output);
    auto executor = executorOn("cat " + dir_.file("inspect.json") + "\n");
    auto inspected = executor->inspectContainer(ctx_, "ondrel-deploy-a");
    if (c.message.empty()) {
      EXPECT_TRUE(inspected) << c.output << ": " << inspected.error().message();
    } else {
      ASSERT_FALSE(inspected) << c.output;
      EXPECT_EQ(inspected.error().message(), c.message) << c.output;
    }
  }
}

}  // namespace
}  // namespace executor
