/*
 * Checks the translation of wait statuses and the naming of signals without starting a process.
 * Two helpers build the raw status words, and a table runs them through resultFromWaitStatus(),
 * comparing both the code and the message.
 */
#include "rootshell/exit_status.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace rootshell {
namespace {

// Linux wait status encoding: exit code in bits 8..15; for a signal its
// number in bits 0..6 and 0x80 when a core was dumped.
constexpr int exited(int code) { return code << 8; }
// SIGSEGV is 11, so with a core the word is 0x8b, and without one 0x0b.
constexpr int signalled(int sig, bool core = false) { return sig | (core ? 0x80 : 0); }

TEST(ExitStatus, TranslatesExitsAndSignals) {
  struct Case {
    int status;
    int wantCode;
    const char* wantErr;  // nullptr: no error
  } cases[] = {
      {exited(0), 0, nullptr},
      {exited(3), 3, "exit status 3"},
      {exited(255), 255, "exit status 255"},
      {signalled(SIGKILL), -1, "signal: killed"},
      {signalled(SIGHUP), -1, "signal: hangup"},
      {signalled(SIGTERM), -1, "signal: terminated"},
      {signalled(SIGSEGV, true), -1, "signal: segmentation fault (core dumped)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Result result = resultFromWaitStatus(c.status);
    EXPECT_EQ(result.ExitCode, c.wantCode);
    if (c.wantErr == nullptr) {
      EXPECT_FALSE(result.Err.has_value());
    } else {
      // An ASSERT, because the next line dereferences the error.
      ASSERT_TRUE(result.Err.has_value());
      EXPECT_EQ(result.Err->message(), c.wantErr);
    }
  }
}

TEST(ExitStatus, SignalNamesWithoutDescriptionAreNumbered) {
  EXPECT_EQ(signalName(SIGINT), "interrupt");
  EXPECT_EQ(signalName(SIGPIPE), "broken pipe");
  EXPECT_EQ(signalName(SIGSYS), "bad system call");
  // 34 and 40 lie past the table's last entry, 31; 0 is inside it but is refused as no real
  // signal.
  EXPECT_EQ(signalName(34), "signal 34");
  EXPECT_EQ(signalName(0), "signal 0");
  EXPECT_EQ(resultFromWaitStatus(signalled(40)).Err->message(), "signal: signal 40");
}

}  // namespace
}  // namespace rootshell
