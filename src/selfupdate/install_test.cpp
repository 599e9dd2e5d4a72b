/*
 * Runs Install and copyFileExclusive against real files in a temporary directory. The fixture lays
 * out a program, a symbolic link to it and a staged build, and the tests then check content, modes
 * and exact directory listings, so leftover temp files show up as failures. Repeated and
 * concurrent installs check that ".previous" goes on holding the first program.
 */
#include "selfupdate/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "selfupdate/internal/file_io.h"
#include "support/testsupport.h"

namespace selfupdate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the special bits as well, so a stray setuid bit would fail the comparison.
  return st.st_mode & 07777;
}

// Contents and modes differ between the program (0750) and the staged build (0700), so a test can
// tell which file a result came from.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("opt/bin"));
    std::filesystem::create_directories(dir.file("usr/bin"));
    testsupport::writeFile(program, "old build", 0750);
    // A relative link target is resolved from the link's own directory, usr/bin, hence the two
    // steps up.
    std::filesystem::create_symlink("../../opt/bin/agent", link);
    testsupport::writeFile(staged, "new build", 0700);
  }

  // Declared first because the initialisers below call it. The install gate outlives a test, so
  // targets need distinct paths: one already noted would get no new snapshot.
  testsupport::TempDir dir;
  std::string program = dir.file("opt/bin/agent");
  std::string link = dir.file("usr/bin/agent");
  std::string staged = dir.file("staged");
};

TEST_F(InstallTest, ReplacesTheLinkTargetAndKeepsTheOldProgramBesideIt) {
  // A stale copy from an earlier upgrade, with its own mode 0755, which Install has to remove
  // before it can link the old program there.
  testsupport::writeFile(program + ".previous", "older build", 0755);

  auto message = Install(staged, link);

  ASSERT_TRUE(message.has_value()) << message.error().message();
  EXPECT_EQ(*message, "control binary replaced at " + program + "; previous binary kept at " + program + ".previous");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "../../opt/bin/agent");
  EXPECT_EQ(testsupport::readFile(link), "new build");
  // 0750 is the old program's mode; the staged file's 0700 must not carry over.
  EXPECT_EQ(modeOf(program), 0750u);
  EXPECT_EQ(testsupport::readFile(program + ".previous"), "old build");
  EXPECT_EQ(modeOf(program + ".previous"), 0750u);
  EXPECT_THAT(testsupport::listDir(dir.file("opt/bin")), ElementsAre("agent", "agent.previous"));
  // The staged file is copied, not moved, so it is still there afterwards.
  EXPECT_EQ(testsupport::readFile(staged), "new build");
}

TEST_F(InstallTest, FailuresBeforeTheSwapLeaveTheProgramAsItWas) {
  struct Case {
    std::string name;
    std::string staged;
    std::string running;
    std::string error;
  };
  // The first case fails after the temp file has been created, the second at the stat before it.
  const Case cases[] = {
      {"missing staged file", dir.file("absent"), link, "open " + dir.file("absent") + ": no such file or directory"},
      {"missing running program", staged, dir.file("opt/bin/gone"),
       "stat " + dir.file("opt/bin/gone") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto message = Install(c.staged, c.running);
    ASSERT_FALSE(message.has_value()) << c.name;
    EXPECT_EQ(message.error().message(), c.error) << c.name;
    EXPECT_EQ(testsupport::readFile(program), "old build") << c.name;
    // A lone "agent" shows that the temp file was removed and no ".previous" was made.
    EXPECT_THAT(testsupport::listDir(dir.file("opt/bin")), ElementsAre("agent")) << c.name;
  }
}

TEST_F(InstallTest, ProgramThatCannotBePreservedIsNotReplaced) {
  // A directory cannot be hard-linked, and copying it fails on the first read.
  std::string odd = dir.file("opt/bin/odd");
  std::filesystem::create_directory(odd);

  auto message = Install(staged, odd);

  ASSERT_FALSE(message.has_value());
  // The "read" part shows that the link was refused and the fallback copy got as far as its first
  // read.
  EXPECT_THAT(message.error().message(), StartsWith("preserve previous control binary: read " + odd + ": "));
  EXPECT_TRUE(std::filesystem::is_directory(odd));
  // Neither the temp file nor a partly made "odd.previous" remains.
  EXPECT_THAT(testsupport::listDir(dir.file("opt/bin")), ElementsAre("agent", "odd"));
}

TEST_F(InstallTest, LaterInstallsBeforeARestartKeepTheProgramThatRuns) {
  // The first upgrade's restart has not happened (or failed): the program
  // running is still the old one, and ".previous" must go on holding it.
  ASSERT_TRUE(Install(staged, link).has_value());
  testsupport::writeFile(dir.file("staged-2"), "newer build", 0700);
  auto second = Install(dir.file("staged-2"), link);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, "control binary replaced at " + program + "; previous binary kept at " + program + ".previous");
  EXPECT_EQ(testsupport::readFile(program), "newer build");
  // The second install skips the snapshot; taking one would have stored "new build" here.
  EXPECT_EQ(testsupport::readFile(program + ".previous"), "old build");
}

// Six threads compete for one target, and the gate lets them through one at a time.
TEST_F(InstallTest, ConcurrentInstallsKeepTheProgramThatRuns) {
  constexpr int kInstalls = 6;
  std::vector<std::string> builds;
  for (int i = 0; i < kInstalls; ++i) {
    builds.push_back("build " + std::to_string(i));
    testsupport::writeFile(dir.file("staged-" + std::to_string(i)), builds.back(), 0700);
  }
  std::vector<std::thread> installs;
  std::atomic<int> failed{0};
  for (int i = 0; i < kInstalls; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    installs.emplace_back([&, i] {
      if (!Install(dir.file("staged-" + std::to_string(i)), link)) ++failed;
    });
  }
  for (auto& install : installs) install.join();
  EXPECT_EQ(failed, 0);
  // Any of the builds may be installed last, so the test accepts each of them.
  EXPECT_THAT(builds, ::testing::Contains(testsupport::readFile(program)));
  // Whichever install enters first takes the snapshot, so this result does not depend on thread
  // order.
  EXPECT_EQ(testsupport::readFile(program + ".previous"), "old build");
  EXPECT_THAT(testsupport::listDir(dir.file("opt/bin")), ElementsAre("agent", "agent.previous"));
}

TEST(CopyFileExclusive, CopiesWithTheExactModeAndNeverOverwrites) {
  testsupport::TempDir dir;
  // 300 KiB is more than the 128 KiB copy buffer, so the copy needs at least three reads.
  testsupport::writeFile(dir.file("source"), std::string(300 * 1024, 'x'), 0644);
  // Under this mask a plain open with 0755 would create 0700. The old mask is restored before the
  // assertions, which may leave the test early.
  mode_t oldMask = ::umask(077);
  auto copied = internal::copyFileExclusive(dir.file("source"), dir.file("copy"), 0755);
  ::umask(oldMask);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(testsupport::readFile(dir.file("copy")), std::string(300 * 1024, 'x'));
  EXPECT_EQ(modeOf(dir.file("copy")), 0755u);

  testsupport::writeFile(dir.file("taken"), "keep me");
  auto refused = internal::copyFileExclusive(dir.file("source"), dir.file("taken"), 0755);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("file exists"));
  // The refused copy must not delete the file either, since it did not create it.
  EXPECT_EQ(testsupport::readFile(dir.file("taken")), "keep me");
}

}  // namespace
}  // namespace selfupdate
