/*
 * Converts operation requests and results between JSON and their records. Decoders read field by
 * field and return the first error, so no half-filled record reaches the caller. Writers append to
 * a Writer supplied by the caller, which lets encodeOperationResultMessage nest a result inside
 * its envelope. Payload and result travel as raw JSON text and are not interpreted here.
 */
#include "operations/records.h"

#include "base/json_raw.h"
#include "base/json_reader.h"

namespace operations {

// Both arguments must describe the same object: three fields come from the parsed form and the
// payload from the text. A mismatched pair would join one request's action to another's payload.
base::Result<ServerOperationRequest> decodeServerOperationRequest(const boost::json::object& object,
                                                                  std::string_view objectText) {
  ServerOperationRequest request;
  if (auto status = base::json::readString(object, "operation_id", request.operation_id); !status) {
    return base::fail(status.error());
  }
  if (auto status = base::json::readString(object, "action", request.action); !status) return base::fail(status.error());
  auto payload = base::json::rawMember(objectText, "payload");
  if (!payload) return base::fail(payload.error());
  // Two layers are undone here: the outer one tells whether the lookup worked, the inner one
  // whether the member exists. Without the member the payload stays empty.
  if (*payload) request.payload = **payload;
  if (auto status = base::json::readBool(object, "confirmed", request.confirmed); !status) {
    return base::fail(status.error());
  }
  return request;
}

void writeServerOperationRequest(base::json::Writer& writer, const ServerOperationRequest& request) {
  writer.beginObject();
  writer.field("operation_id", request.operation_id);
  writer.field("action", request.action);
  // Raw text is written unquoted, so an empty payload would leave a key without a value and break
  // the JSON. The confirmed flag is written even when false.
  if (!request.payload.empty()) writer.rawField("payload", request.payload);
  writer.field("confirmed", request.confirmed);
  writer.endObject();
}

base::Result<ServerOperationResult> decodeServerOperationResult(const boost::json::object& object) {
  ServerOperationResult result;
  if (auto status = base::json::readString(object, "operation_id", result.operation_id); !status) {
    return base::fail(status.error());
  }
  if (auto status = base::json::readString(object, "status", result.status); !status) return base::fail(status.error());
  if (auto status = base::json::readRawJSON(object, "result", result.result); !status) return base::fail(status.error());
  if (auto status = base::json::readString(object, "error", result.error); !status) return base::fail(status.error());
  return result;
}

void writeServerOperationResult(base::json::Writer& writer, const ServerOperationResult& result) {
  writer.beginObject();
  writer.field("operation_id", result.operation_id);
  writer.field("status", result.status);
  // Tests for empty text, not for an empty object: a result of "{}" is still written.
  if (!result.result.empty()) writer.rawField("result", result.result);
  if (!result.error.empty()) writer.field("error", result.error);
  writer.endObject();
}

std::string encodeOperationResultMessage(const ServerOperationResult& result) {
  std::string out;
  base::json::Writer writer(out);
  writer.beginObject();
  // The key must directly precede the nested object, which becomes its value.
  writer.key("operation_result");
  writeServerOperationResult(writer, result);
  writer.field("type", kResultMessageType);
  writer.endObject();
  return out;
}

}  // namespace operations
