/*
 * Sends requests to the admin API and turns replies into text. A path from adminServerPath is
 * appended to the stored base URL inside call, which hands back the raw response. The remaining
 * helpers work on that response: succeeded separates 2xx from other statuses, adminErrorText
 * explains a refusal, and indentedJSON lays out a body.
 */
#include "dev-manager/admin_client.h"

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "transport/http_client.h"

namespace devmanager {
namespace {

constexpr size_t kReplyLimit = 16 << 20;

}  // namespace

// Trailing slashes are dropped because paths from adminServerPath begin with one; a base kept with
// its slash would yield "//admin/servers/".
adminClient::adminClient(std::string baseURL) : base_(std::move(baseURL)) {
  while (base_.ends_with('/')) base_.pop_back();
}

base::Result<transport::Response> adminClient::call(std::string method, const std::string& path, std::string body,
                                                    base::Duration timeout) const {
  auto client = transport::NewHTTPClient("", "", nullptr, timeout);
  if (!client) return base::fail(client.error());
  transport::Request request{std::move(method), base_ + path, {}, std::move(body)};
  if (!request.body.empty()) request.headers.push_back({"Content-Type", "application/json"});
  return client->send(base::Context::background(), request, kReplyLimit);
}

std::string pathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // The unsigned byte keeps both indexes within 0 to 15. For example "/" is 0x2F and becomes
      // "%2F", so an id containing a slash remains one path segment.
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string adminServerPath(std::string_view serverId, std::string_view rest) {
  return "/admin/servers/" + pathSegment(serverId) + std::string(rest);
}

bool succeeded(const transport::Response& reply) { return reply.status >= 200 && reply.status < 300; }

std::string adminErrorText(const transport::Response& reply) {
  auto value = base::json::parse(reply.body);
  if (value && value->is_object()) {
    std::string message;
    // A missing, empty or non-string "error" falls through to the status line below.
    if (base::json::readString(value->get_object(), "error", message) && !message.empty()) return message;
  }
  return fmt::format("admin API returned status {}: {}", reply.status, base::trimSpace(reply.body));
}

std::string indentedJSON(std::string_view body) {
  auto value = base::json::parse(body);
  if (!value) return std::string(body);
  std::string out;
  base::json::Writer w(out, base::json::Style::Indented);
  base::json::writeValue(w, *value);
  return out;
}

}  // namespace devmanager
