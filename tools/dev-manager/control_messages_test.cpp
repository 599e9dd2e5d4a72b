/*
 * Pins the exact JSON text the encoders produce and the variant the decoder returns. Outgoing
 * records are compared as whole strings, so key order, omitted keys and escaping all count.
 * Incoming ones are decoded from literals, and the alternative held is checked before its fields
 * are read. The last test gathers inputs that must come back as monostate.
 */
#include "dev-manager/control_messages.h"

#include <gtest/gtest.h>

namespace devmanager {
namespace {

TEST(ControlMessages, OutgoingRecordsFollowTheEnvelope) {
  EXPECT_EQ(encodeOperation("op-1", "docker.logs", R"({"container":"web","tail":5})", false),
            R"({"type":"server.operation","operation":{"operation_id":"op-1","action":"docker.logs",)"
            R"("payload":{"container":"web","tail":5},"confirmed":false}})");
  EXPECT_EQ(encodeOperation("op-2", "server.reboot", "", true),
            R"({"type":"server.operation","operation":{"operation_id":"op-2","action":"server.reboot","confirmed":true}})");
  // Zero sizes are still written as 0; only the empty command drops its key.
  EXPECT_EQ(encodeShellOpen("sh-1", 0, 0, ""), R"({"type":"shell.open","shell_open":{"id":"sh-1","rows":0,"cols":0}})");
  EXPECT_EQ(encodeShellOpen("sh-1", 30, 100, "echo <hi>"),
            R"({"type":"shell.open","shell_open":{"id":"sh-1","rows":30,"cols":100,"command":"echo \u003chi\u003e"}})");
  // The three bytes 6c 73 0a fill one base64 group, giving "bHMK" without padding.
  EXPECT_EQ(encodeShellInput("sh-1", "ls\n"), R"({"type":"shell.frame","shell_frame":{"id":"sh-1","data_base64":"bHMK"}})");
  EXPECT_EQ(encodeShellClose("sh-1"), R"({"type":"shell.close","shell_close":{"id":"sh-1"}})");
}

TEST(ControlMessages, DecodesTheAgentsMessages) {
  // "type" stands after the body here, so decoding must not depend on it coming first.
  auto result = decodeAgentMessage(
      R"({"operation_result":{"operation_id":"op-1","status":"failed","result":{},"error":"boom"},"type":"server.operation_result"})");
  auto* operation = std::get_if<operationResultMessage>(&result);
  ASSERT_NE(operation, nullptr);
  EXPECT_EQ(operation->operationId, "op-1");
  EXPECT_EQ(operation->status, "failed");
  // Only the inner object is kept, without the envelope, and its keys stay in the order received.
  EXPECT_EQ(operation->resultJson, R"({"operation_id":"op-1","status":"failed","result":{},"error":"boom"})");
  EXPECT_EQ(operation->error, "boom");
  // A result that is present but has no members gives "{}", which keeps it apart from the empty
  // string of an absent one.
  EXPECT_EQ(operation->valueJson, "{}");

  auto opened = decodeAgentMessage(R"({"shell_opened":{"id":"sh-1","error":"no pty"},"type":"shell.opened"})");
  ASSERT_TRUE(std::holds_alternative<shellOpenedMessage>(opened));
  EXPECT_EQ(std::get<shellOpenedMessage>(opened).error, "no pty");

  auto frame = decodeAgentMessage(R"({"shell_frame":{"id":"sh-1","data_base64":"aGk="},"type":"shell.frame"})");
  ASSERT_TRUE(std::holds_alternative<shellOutputMessage>(frame));
  EXPECT_EQ(std::get<shellOutputMessage>(frame).bytes, "hi");

  auto closed = decodeAgentMessage(R"({"shell_close":{"id":"sh-1","exit_code":3,"reason":"exit status 3"},"type":"shell.close"})");
  ASSERT_TRUE(std::holds_alternative<shellClosedMessage>(closed));
  EXPECT_EQ(std::get<shellClosedMessage>(closed).exitCode, 3);
  EXPECT_EQ(std::get<shellClosedMessage>(closed).reason, "exit status 3");
}

TEST(ControlMessages, IgnoresWhatItCannotUse) {
  // In order: no JSON at all, a top level that is not an object, a known type without its body,
  // invalid base64, a string where the exit code must be a number, and an unknown type around a
  // valid body.
  for (std::string text : {
           "not json",
           "[]",
           R"({"type":"server.operation_result"})",
           R"({"type":"shell.frame","shell_frame":{"id":"sh-1","data_base64":"%%%"}})",
           R"({"type":"shell.close","shell_close":{"id":"sh-1","exit_code":"x"}})",
           R"({"type":"something.else","shell_frame":{"id":"sh-1","data_base64":"aGk="}})",
       }) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decodeAgentMessage(text))) << text;
  }
}

}  // namespace
}  // namespace devmanager
