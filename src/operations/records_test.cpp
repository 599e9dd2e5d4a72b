/*
 * Checks the JSON form of the operation records in both directions. Requests are decoded from text
 * and written again, results are encoded into the full message, and a result is read back.
 * Expected texts are compared whole, so a change in key order, spacing or escaping fails a test.
 */
#include "operations/records.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"

namespace operations {
namespace {

// Hands the same text to the parser and the decoder, as the decoder requires for cutting out the
// payload.
base::Result<ServerOperationRequest> decodeRequest(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return base::fail(value.error());
  auto object = base::json::asObject(*value, "request");
  if (!object) return base::fail(object.error());
  return decodeServerOperationRequest(**object, text);
}

TEST(OperationRecords, RequestKeepsThePayloadAsRawJSON) {
  // The spaces around op-1 must survive, since the id is not trimmed. The unknown member "extra"
  // must not cause a refusal, and it is gone when the request is written again below.
  auto request = decodeRequest(
      R"({"operation_id":" op-1 ","action":"docker.logs","payload":{"container":"web","tail":5},"confirmed":true,"extra":1})");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->operation_id, " op-1 ");
  EXPECT_EQ(request->action, "docker.logs");
  EXPECT_EQ(request->payload, R"({"container":"web","tail":5})");
  EXPECT_TRUE(request->confirmed);

  std::string out;
  base::json::Writer writer(out);
  writeServerOperationRequest(writer, *request);
  EXPECT_EQ(out,
            R"({"operation_id":" op-1 ","action":"docker.logs","payload":{"container":"web","tail":5},"confirmed":true})");
}

TEST(OperationRecords, RequestWithAWrongTypeIsRefused) {
  // Both texts are valid JSON objects, so the refusal comes from the field types: a string for the
  // flag, then a number for the id.
  EXPECT_FALSE(decodeRequest(R"({"operation_id":"x","action":"docker.ps","confirmed":"yes"})"));
  EXPECT_FALSE(decodeRequest(R"({"operation_id":7,"action":"docker.ps"})"));
}

TEST(OperationRecords, ResultMessageHasItsKeysInOrderAndLeavesOutEmptyOnes) {
  ServerOperationResult succeeded{"op-1", "succeeded", R"({"a":1})", ""};
  EXPECT_EQ(encodeOperationResultMessage(succeeded),
            R"({"operation_result":{"operation_id":"op-1","status":"succeeded","result":{"a":1}},)"
            R"("type":"server.operation_result"})");
  ServerOperationResult failed{"op-2", "failed", "", "a<b"};
  EXPECT_EQ(encodeOperationResultMessage(failed),
            R"({"operation_result":{"operation_id":"op-2","status":"failed","error":"a\u003cb"},)"
            R"("type":"server.operation_result"})");
}

TEST(OperationRecords, ResultReadsBack) {
  auto value = base::json::parse(R"({"operation_id":"op-1","status":"failed","result":{},"error":"boom"})");
  ASSERT_TRUE(value);
  auto result = decodeServerOperationResult(value->as_object());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->operation_id, "op-1");
  EXPECT_EQ(result->status, "failed");
  // An empty object is kept as the two characters "{}", distinct from the empty string that stands
  // for no result.
  EXPECT_EQ(result->result, "{}");
  EXPECT_EQ(result->error, "boom");
}

}  // namespace
}  // namespace operations
