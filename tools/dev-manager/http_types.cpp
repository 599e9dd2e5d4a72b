/*
 * Finds headers and query parameters, matches decoded paths, and builds the JSON replies that
 * handlers return.
 */
#include "dev-manager/http_types.h"

#include "base/json_writer.h"
#include "base/strings.h"

namespace devmanager {
namespace {

// The view points into the list, so it must not outlive the request. An absent name and an empty
// value look the same to the caller.
std::string_view firstValue(const headerList& list, std::string_view name) {
  for (const auto& [key, value] : list) {
    if (base::equalFoldASCII(key, name)) return value;
  }
  return {};
}

}  // namespace

std::string_view httpRequest::header(std::string_view name) const { return firstValue(headers, name); }

std::string_view httpRequest::queryValue(std::string_view name) const { return firstValue(query, name); }

bool httpRequest::pathIs(std::initializer_list<std::string_view> expected) const {
  // Comparing the counts first keeps the index below in range and rules out prefix matches.
  if (segments.size() != expected.size()) return false;
  size_t i = 0;
  for (std::string_view part : expected) {
    if (segments[i++] != part) return false;
  }
  return true;
}

httpReply jsonReply(int status, std::string body) {
  httpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

httpReply errorReply(int status, std::string_view message) {
  std::string body;
  base::json::Writer w(body);
  w.beginObject();
  w.field("error", message);
  w.endObject();
  return jsonReply(status, std::move(body));
}

}  // namespace devmanager
