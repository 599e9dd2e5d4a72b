#include "control/messages.h"

#include <gtest/gtest.h>

namespace control {
namespace {

TEST(ControlMessages, DecodesEachRecord) {
  auto open = decodeServerControlMessage(
      R"({"type":"shell.open","shell_open":{"id":"s1","rows":40,"cols":100,"command":"top"},"extra":[1]})");
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->type, "shell.open");
  ASSERT_TRUE(open->shell_open);
  EXPECT_EQ(open->shell_open->id, "s1");
  EXPECT_EQ(open->shell_open->rows, 40);
  EXPECT_EQ(open->shell_open->cols, 100);
  EXPECT_EQ(open->shell_open->command, "top");
  EXPECT_FALSE(open->shell_frame || open->shell_resize || open->shell_close || open->operation);

  auto operation = decodeServerControlMessage(
      R"({"type":"server.operation","operation":{"operation_id":"op","action":"docker.ps","payload":{"a":[1,2]},"confirmed":true}})");
  ASSERT_TRUE(operation) << operation.error().message();
  ASSERT_TRUE(operation->operation);
  EXPECT_EQ(operation->operation->payload, R"({"a":[1,2]})");
  EXPECT_TRUE(operation->operation->confirmed);

  auto absent = decodeServerControlMessage(R"({"type":"shell.close","shell_close":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->shell_close);
}

TEST(ControlMessages, OperationPayloadKeepsItsBytes) {
  // Later decoding is strict only if it sees what the Manager sent: 5.0 and
  // 1e2 re-encoded would pass for integers.
  const std::string payloads[] = {
      R"({"container":"web","tail":5.0})",
      R"({"container":"web","tail":1e2})",
      R"({ "container" : "w\u0065b", "tail" : 5 })",
      R"("text, with {braces} and \"quotes\"")",
      "null",
      "[1.50, -0, 2E+1]",
  };
  for (const std::string& payload : payloads) {
    auto message = decodeServerControlMessage(
        R"({"type":"server.operation","operation":{"operation_id":"op","action":"docker.logs","payload":)" + payload +
        R"(,"confirmed":false},"payload":"not this one"})");
    ASSERT_TRUE(message) << payload << ": " << message.error().message();
    ASSERT_TRUE(message->operation) << payload;
    EXPECT_EQ(message->operation->payload, payload);
  }
  auto repeated = decodeServerControlMessage(
      R"({"type":"server.operation","operation":{"payload":{"tail":1},"p\u0061yload":{"tail":2.0},"action":"a"}})");
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_EQ(repeated->operation->payload, R"({"tail":2.0})");  // the last one, as the parser keeps it
  auto absent = decodeServerControlMessage(R"({"type":"server.operation","operation":{"action":"a"}})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->operation->payload, "");
}

TEST(ControlMessages, RefusesWhatGoDecodingRefuses) {
  for (const char* text : {
           "not json",
           R"([])",
           R"({"type":7})",
           R"({"type":"shell.open","shell_open":{"id":"s","rows":65536}})",
           R"({"type":"shell.open","shell_open":{"id":"s","cols":-1}})",
           R"({"type":"shell.resize","shell_resize":{"id":"s","rows":1.5}})",
           R"({"type":"shell.frame","shell_frame":"abc"})",
       }) {
    EXPECT_FALSE(decodeServerControlMessage(text)) << text;
  }
}

TEST(ControlMessages, OutgoingMessagesPutThePayloadBeforeTheType) {
  EXPECT_EQ(encodeShellOpened({"s<1>", ""}), R"({"shell_opened":{"id":"s\u003c1\u003e"},"type":"shell.opened"})");
  EXPECT_EQ(encodeShellFrame({"s", "aGk="}), R"({"shell_frame":{"id":"s","data_base64":"aGk="},"type":"shell.frame"})");
  EXPECT_EQ(encodeShellClose({"s", -1, ""}), R"({"shell_close":{"id":"s","exit_code":-1},"type":"shell.close"})");
  EXPECT_EQ(encodeShellClose({"s", 0, "signal: hangup"}),
            R"({"shell_close":{"id":"s","reason":"signal: hangup"},"type":"shell.close"})");
}

}  // namespace
}  // namespace control
