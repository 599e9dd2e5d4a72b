// The control websocket's messages as the Manager side writes and reads
// them: "server.operation" and the shell records out, operation results
// and shell replies in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace devmanager {

// payloadJson: a JSON text embedded as it is; empty leaves the key out.
std::string encodeOperation(std::string_view operationId, std::string_view action, std::string_view payloadJson,
                            bool confirmed);
// rows and cols of 0 let the agent pick its defaults; an empty command asks
// for a login shell.
std::string encodeShellOpen(std::string_view shellId, uint16_t rows, uint16_t cols, std::string_view command);
std::string encodeShellInput(std::string_view shellId, std::string_view bytes);
std::string encodeShellClose(std::string_view shellId);

struct operationResultMessage {
  std::string operationId;
  std::string status;
  std::string resultJson;  // the whole ServerOperationResult object, compact
  std::string error;       // its "error"
  std::string valueJson;   // its "result", compact; empty when absent
};
struct shellOpenedMessage {
  std::string shellId;
  std::string error;
};
struct shellOutputMessage {
  std::string shellId;
  std::string bytes;  // decoded
};
struct shellClosedMessage {
  std::string shellId;
  int64_t exitCode = 0;
  std::string reason;
};
using agentMessage =
    std::variant<std::monostate, operationResultMessage, shellOpenedMessage, shellOutputMessage, shellClosedMessage>;

// monostate for a message that does not decode or that we do not expect.
agentMessage decodeAgentMessage(std::string_view text);

}  // namespace devmanager
