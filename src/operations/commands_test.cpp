#include "operations/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "operations/testing.h"
#include "support/testsupport.h"

namespace operations {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::TempDir;

using testing::testContext;

commandOutput runScript(const operationSettings& settings, const base::ContextPtr& ctx, std::string_view body) {
  TempDir dir;
  testsupport::writeScript(dir.file("program"), body);
  return runServerCommand(ctx, settings, dir.file("program"), {});
}

std::string message(const base::Status& status) { return status ? "" : status.error().message(); }

TEST(RunServerCommand, BlankCommandIsNotConfigured) {
  auto runner = std::make_shared<testing::RecordingRunner>();
  operationSettings settings;
  settings.runner = runner;
  commandOutput ran = runServerCommand(testContext(), settings, " \t", {"ps"});
  EXPECT_EQ(message(ran.status), "command is not configured");
  EXPECT_EQ(ran.output, "");
  EXPECT_TRUE(runner->calls().empty());
}

TEST(RunServerCommand, CollectsBothStreamsInOrderWithTheExitStatus) {
  commandOutput ran = runScript({}, testContext(), "echo out1; echo err1 >&2; echo out2; exit 3\n");
  EXPECT_EQ(ran.output, "out1\nerr1\nout2\n");
  EXPECT_EQ(message(ran.status), "exit status 3");
}

TEST(RunServerCommand, PassesTheArgumentsUnchanged) {
  TempDir dir;
  testsupport::writeScript(dir.file("program"), "for a in \"$@\"; do echo \"[$a]\"; done\n");
  commandOutput ran = runServerCommand(testContext(), {}, dir.file("program"), {"a b", "{{json .}}", "; reboot"});
  EXPECT_TRUE(ran.status) << message(ran.status);
  EXPECT_EQ(ran.output, "[a b]\n[{{json .}}]\n[; reboot]\n");
}

TEST(RunServerCommand, CutsTheOutputAtTwoMebibytesWithoutMarker) {
  commandOutput ran = runScript({}, testContext(), "head -c 2200000 /dev/zero | tr '\\0' 'x'\n");
  EXPECT_TRUE(ran.status) << message(ran.status);
  EXPECT_EQ(ran.output.size(), kCommandOutputCap);
  EXPECT_EQ(ran.output.find_first_not_of('x'), std::string::npos);
}

TEST(RunServerCommand, TimeLimitEndsTheCommandWithTheContextError) {
  operationSettings settings;
  settings.commandTimeLimit = 300ms;
  commandOutput ran = runScript(settings, testContext(), "echo started; exec sleep 30\n");
  EXPECT_EQ(message(ran.status), "context deadline exceeded");
  EXPECT_TRUE(base::isDeadlineExceeded(ran.status.error()));
  EXPECT_EQ(ran.output, "started\n");
}

TEST(RunServerCommand, CallerCancellationEndsTheCommand) {
  auto ctx = base::Context::withCancel(testContext());
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  commandOutput ran = runScript({}, ctx, "exec sleep 30\n");
  EXPECT_EQ(message(ran.status), "context canceled");
}

TEST(RunServerCommand, MissingProgramReportsTheLookupFailure) {
  commandOutput ran = runServerCommand(testContext(), {}, "ondrel-no-such-program", {});
  EXPECT_EQ(message(ran.status), "exec: \"ondrel-no-such-program\": executable file not found in $PATH");
}

TEST(InspectCommands, RunsInListOrderAndEncodesKeysInByteOrder) {
  auto runner = std::make_shared<testing::RecordingRunner>([](const base::proc::Options& options) {
    base::proc::Outcome outcome;
    outcome.output = options.argv[0] + " said <hi>\n";
    if (options.argv[0] == "broken") outcome.status = base::fail(base::Error("exit status 1"));
    return outcome;
  });
  operationSettings settings;
  settings.runner = runner;
  const inspectionEntry entries[] = {
      {"zeta", "first", {"-a"}},
      {"alpha", "broken", {}},
      {"mid", "", {}},
  };
  std::string encoded = encodeInspection(inspectCommands(testContext(), settings, entries));
  EXPECT_THAT(runner->calls(), ElementsAre(ElementsAre("first", "-a"), ElementsAre("broken")));
  EXPECT_EQ(encoded,
            R"({"alpha":{"error":"exit status 1","output":"broken said \u003chi\u003e\n"},)"
            R"("mid":{"error":"command is not configured","output":""},)"
            R"("zeta":{"error":"","output":"first said \u003chi\u003e\n"}})");
}

}  // namespace
}  // namespace operations
