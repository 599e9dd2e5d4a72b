// The operation records of the control channel: what the Manager asks for
// and what the agent answers.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "base/json_writer.h"

namespace operations {

inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kResultMessageType = "server.operation_result";

struct ServerOperationRequest {
  std::string operation_id;
  std::string action;
  std::string payload;  // raw JSON, byte for byte as received; empty when absent
  bool confirmed = false;
};

struct ServerOperationResult {
  std::string operation_id;
  std::string status;
  std::string result;  // raw JSON; left out when empty
  std::string error;   // left out when empty
};

// objectText is the text the object was parsed from: the payload is taken
// from it unchanged.
base::Result<ServerOperationRequest> decodeServerOperationRequest(const boost::json::object& object,
                                                                  std::string_view objectText);
void writeServerOperationRequest(base::json::Writer& writer, const ServerOperationRequest& request);

base::Result<ServerOperationResult> decodeServerOperationResult(const boost::json::object& object);
void writeServerOperationResult(base::json::Writer& writer, const ServerOperationResult& result);

// {"operation_result":{...},"type":"server.operation_result"}
std::string encodeOperationResultMessage(const ServerOperationResult& result);

}  // namespace operations
