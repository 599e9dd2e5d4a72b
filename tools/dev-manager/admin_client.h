// The admin API as the admin command reaches it: one plain HTTP call per
// verb, and the helpers that turn its answers into text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"
#include "transport/http_types.h"

namespace devmanager {

inline constexpr base::Duration kAdminRequestTimeout = std::chrono::seconds(30);

class adminClient {
 public:
  explicit adminClient(std::string baseURL);

  base::Result<transport::Response> call(std::string method, const std::string& path, std::string body = {},
                                         base::Duration timeout = kAdminRequestTimeout) const;

 private:
  std::string base_;
};

// "/admin/servers/<id><rest>", the id escaped as one path segment.
std::string adminServerPath(std::string_view serverId, std::string_view rest);
// Percent-escapes everything but unreserved characters.
std::string pathSegment(std::string_view text);

bool succeeded(const transport::Response& reply);
// The "error" of a JSON error answer, else the status and the body.
std::string adminErrorText(const transport::Response& reply);
// JSON re-indented for people; anything else unchanged.
std::string indentedJSON(std::string_view body);

}  // namespace devmanager
