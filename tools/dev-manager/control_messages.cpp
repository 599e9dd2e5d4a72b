/*
 * Translates between the control hub's calls and the JSON text on the control connection. In both
 * directions a message is an object with a "type" and one record under a key of its own. The
 * encode functions fill that record through a shared envelope. decodeAgentMessage parses the text
 * and lets the type pick the decoder; unusable input comes back as an empty agentMessage, which
 * the hub ignores.
 */
#include "dev-manager/control_messages.h"

#include "base/crypto.h"
#include "base/json.h"

namespace devmanager {
namespace {

namespace json = base::json;
using boost::json::object;

// The callback writes just the fields of the inner object. Closing shell sh-1 gives
// {"type":"shell.close","shell_close":{"id":"sh-1"}}.
template <typename WriteRecord>
std::string envelope(std::string_view type, std::string_view recordKey, WriteRecord writeRecord) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("type", type);
  w.key(recordKey);
  w.beginObject();
  writeRecord(w);
  w.endObject();
  w.endObject();
  return out;
}

// Turns a failed read into null, so the decoders need a single check. The pointer leads into
// message and must not outlive it.
const object* record(const object& message, std::string_view key) {
  auto found = json::readObject(message, key);
  return found ? *found : nullptr;
}

agentMessage decodeOperationResult(const object& message) {
  const object* result = record(message, "operation_result");
  if (result == nullptr) return {};
  operationResultMessage decoded;
  // The id finds the operation and the status decides its outcome, so the message is dropped if
  // either cannot be read.
  if (!json::readString(*result, "operation_id", decoded.operationId) ||
      !json::readString(*result, "status", decoded.status)) {
    return {};
  }
  // Only for showing: a waiter still gets the result when these are odd.
  if (!json::readString(*result, "error", decoded.error)) decoded.error.clear();
  if (!json::readRawJSON(*result, "result", decoded.valueJson)) decoded.valueJson.clear();
  json::Writer w(decoded.resultJson);
  // resultJson receives the whole record, id and status included, while valueJson above has only
  // the inner result. at() finds the key because record() did.
  json::writeValue(w, message.at("operation_result"));
  return decoded;
}

agentMessage decodeShellOpened(const object& message) {
  const object* opened = record(message, "shell_opened");
  shellOpenedMessage decoded;
  if (opened == nullptr || !json::readString(*opened, "id", decoded.shellId) ||
      !json::readString(*opened, "error", decoded.error)) {
    return {};
  }
  return decoded;
}

agentMessage decodeShellFrame(const object& message) {
  const object* frame = record(message, "shell_frame");
  shellOutputMessage decoded;
  std::string data;
  if (frame == nullptr || !json::readString(*frame, "id", decoded.shellId) ||
      !json::readString(*frame, "data_base64", data)) {
    return {};
  }
  // A frame with invalid base64 is dropped whole, so no partly decoded bytes reach the shell's
  // output.
  auto bytes = base::crypto::base64Decode(data);
  if (!bytes) return {};
  decoded.bytes = std::move(*bytes);
  return decoded;
}

agentMessage decodeShellClose(const object& message) {
  const object* closed = record(message, "shell_close");
  shellClosedMessage decoded;
  if (closed == nullptr || !json::readString(*closed, "id", decoded.shellId) ||
      !json::readInt64(*closed, "exit_code", decoded.exitCode) || !json::readString(*closed, "reason", decoded.reason)) {
    return {};
  }
  return decoded;
}

}  // namespace

std::string encodeOperation(std::string_view operationId, std::string_view action, std::string_view payloadJson,
                            bool confirmed) {
  return envelope("server.operation", "operation", [&](json::Writer& w) {
    w.field("operation_id", operationId);
    w.field("action", action);
    // The payload is inserted as raw JSON, so the caller must pass valid JSON or the whole message
    // breaks. An empty one leaves the field out.
    if (!payloadJson.empty()) w.rawField("payload", payloadJson);
    w.field("confirmed", confirmed);
  });
}

std::string encodeShellOpen(std::string_view shellId, uint16_t rows, uint16_t cols, std::string_view command) {
  return envelope("shell.open", "shell_open", [&](json::Writer& w) {
    w.field("id", shellId);
    w.field("rows", rows);
    w.field("cols", cols);
    // An empty command is left out, while rows and cols are sent even when they are 0.
    if (!command.empty()) w.field("command", command);
  });
}

// Terminal bytes need not be valid UTF-8, which JSON text requires, so they are carried as base64.
std::string encodeShellInput(std::string_view shellId, std::string_view bytes) {
  return envelope("shell.frame", "shell_frame", [&](json::Writer& w) {
    w.field("id", shellId);
    w.field("data_base64", base::crypto::base64Encode(bytes));
  });
}

std::string encodeShellClose(std::string_view shellId) {
  return envelope("shell.close", "shell_close", [&](json::Writer& w) { w.field("id", shellId); });
}

agentMessage decodeAgentMessage(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return {};
  const object& message = value->get_object();
  std::string type;
  if (!json::readString(message, "type", type)) return {};
  if (type == "server.operation_result") return decodeOperationResult(message);
  if (type == "shell.opened") return decodeShellOpened(message);
  // This type is used in both directions: from the agent it carries output, from encodeShellInput
  // it carries input.
  if (type == "shell.frame") return decodeShellFrame(message);
  if (type == "shell.close") return decodeShellClose(message);
  return {};
}

}  // namespace devmanager
