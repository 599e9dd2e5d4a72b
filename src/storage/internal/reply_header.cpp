/*
 * Writes the header block of a reply into the caller's string and reports, as a replyPayload, what
 * has to follow it on the wire. httpDate keeps its text in a per-thread cache, and
 * formatReplyHeader takes the date as an argument, so the two meet only in the caller. Fields
 * leave in the order they are appended, with the blank line last.
 */
#include "storage/internal/reply_header.h"

#include <time.h>

#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>

namespace storage::internal {
namespace {

namespace http = boost::beast::http;

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

void appendDecimal(std::string& out, uint64_t value) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

}  // namespace

// The view points into this thread's own buffer: a later call on the same thread may rewrite the
// text under it.
std::string_view httpDate() {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // No current time equals -1, so a thread's first call formats the text.
  thread_local time_t cachedSecond = -1;
  thread_local std::array<char, 32> text{};
  thread_local size_t length = 0;
  const time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    tm parts{};
    ::gmtime_r(&now, &parts);
    const int n = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[static_cast<size_t>(parts.tm_wday)], parts.tm_mday,
                                kMonths[static_cast<size_t>(parts.tm_mon)], parts.tm_year + 1900, parts.tm_hour,
                                parts.tm_min, parts.tm_sec);
    length = n > 0 ? static_cast<size_t>(n) : 0;
    cachedSecond = now;
  }
  return {text.data(), length};
}

replyPayload formatReplyHeader(std::string& out, const gatewayReply& reply, std::string_view date,
                               unsigned requestVersion, bool headRequest, bool keepAlive) {
  const unsigned status = reply.status;
  out.clear();
  out.append("HTTP/1.1 ");
  // Taken digit by digit, 404 gives 4, then 40 % 10 = 0, then 4. This holds for three-digit
  // statuses only.
  out.push_back(static_cast<char>('0' + status / 100));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  out.append(http::obsolete_reason(static_cast<http::status>(status)));
  out.append("\r\n");
  appendField(out, "Date", date);
  for (const auto& [name, value] : reply.headers) appendField(out, name, value);
  if (!keepAlive) {
    // Version 11 keeps the connection open by default, so only older requests need to be told.
    appendField(out, "Connection", "close");
  } else if (requestVersion < 11) {
    appendField(out, "Connection", "keep-alive");
  }

  replyPayload payload;
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed) {
    out.append("Content-Length: ");
    // An explicit length wins over the body's size. A HEAD reply announces it too, but its payload
    // stays empty.
    appendDecimal(out, reply.contentLength.value_or(reply.body.size()));
    out.append("\r\n");
    if (!headRequest) {
      payload.file = reply.file.valid();
      // A valid file takes precedence: body text is then not sent.
      payload.body = !payload.file && !reply.body.empty();
      payload.fileLength = payload.file ? reply.contentLength.value_or(0) : 0;
    }
  }
  out.append("\r\n");
  return payload;
}

}  // namespace storage::internal
