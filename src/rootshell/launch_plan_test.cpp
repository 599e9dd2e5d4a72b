/*
 * Checks which argument list a command leads to and how the terminal variables replace inherited
 * ones. Nothing is spawned: the results of the two functions are compared directly.
 */
#include "rootshell/internal/launch_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "support/testsupport.h"

namespace rootshell::internal {
namespace {

using ::testing::ElementsAre;

TEST(ShellArguments, CommandOrLoginShell) {
  testsupport::TempDir dir;
  std::string bash = dir.file("bash");
  // The script is never run; a file at this path is enough for bash to be chosen.
  testsupport::writeScript(bash, "");
  // No script is written here, so the lookup fails and sh is used.
  std::string missing = dir.file("missing-bash");
  struct Case {
    std::string command;
    std::string bashPath;
    std::vector<std::string> want;
  } cases[] = {
      {"echo hi; exit 3", bash, {"/bin/sh", "-lc", "echo hi; exit 3"}},
      // The command is passed as given, surrounding blanks included.
      {"  uptime\n", bash, {"/bin/sh", "-lc", "  uptime\n"}},
      {"", bash, {bash, "-l"}},
      {" \t\n", bash, {bash, "-l"}},
      {"\u00a0", bash, {bash, "-l"}},  // Unicode blank
      {"", missing, {"/bin/sh", "-l"}},
  };
  for (const auto& c : cases) {
    // Quoted, as several commands consist of blanks alone.
    SCOPED_TRACE(base::quote(c.command) + " " + c.bashPath);
    EXPECT_EQ(shellArguments(c.command, c.bashPath, "/bin/sh"), c.want);
  }
}

TEST(ShellEnvironment, TerminalSettingsOverrideInheritedOnes) {
  // TERMINFO and COLORTERM_X merely begin like the replaced names and NOEQUALS has no '=', so all
  // three stay in their order. "COLORTERM=" is dropped although its value is empty.
  const char* inherited[] = {"PATH=/usr/bin", "TERM=dumb", "TERMINFO=/x", "COLORTERM=", "HOME=/root",
                             "COLORTERM_X=1", "NOEQUALS", nullptr};
  EXPECT_THAT(shellEnvironment(inherited),
              ElementsAre("PATH=/usr/bin", "TERMINFO=/x", "HOME=/root", "COLORTERM_X=1", "NOEQUALS",
                          "TERM=xterm-256color", "COLORTERM=truecolor"));
}

TEST(ShellEnvironment, EmptyEnvironmentGetsTerminalSettings) {
  const char* inherited[] = {nullptr};
  EXPECT_THAT(shellEnvironment(inherited), ElementsAre("TERM=xterm-256color", "COLORTERM=truecolor"));
}

}  // namespace
}  // namespace rootshell::internal
