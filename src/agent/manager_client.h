// The Manager client: a fresh HTTP client per operation, and the one routine
// that posts JSON to the Manager.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "agent/state.h"
#include "base/context.h"
#include "base/error.h"
#include "transport/http_client.h"

namespace agent {

inline constexpr size_t kManagerBodyLimit = 2 * 1024 * 1024;

using headerList = std::vector<std::pair<std::string, std::string>>;

struct postResult {
  int status = 0;
  std::string body;
};

// Captures a copy of the state, so a renewed certificate applies from the
// next client on.
base::Result<transport::HttpClient> httpClient(bool useClientCertificate, const config& cfg, const agentState& state);

// Posts already encoded JSON. Never judges the status; a transport failure
// is an error with status 0.
base::Result<postResult> postJSON(const base::ContextPtr& ctx, const transport::HttpClient& client, const std::string& url,
                                  std::string body, const headerList& extraHeaders);

// The bearer and server id headers of every request but enrollment; an
// error when either value would break its header line.
base::Result<headerList> managerHeaders(const agentState& state);

// "Manager returned status %d: %s" with the trimmed body.
base::Error managerStatusError(int status, std::string_view body);

}  // namespace agent
