// The header block of a reply as it goes on the wire. The event loops and
// the upload threads both write it through here, so a client sees the same
// bytes whichever served it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/internal/gateway_reply.h"

namespace storage::internal {

// What follows the header block on the wire.
struct replyPayload {
  bool body = false;  // the reply's body text
  bool file = false;  // fileLength bytes of the reply's file
  uint64_t fileLength = 0;
};

// The current time as HTTP writes it ("Mon, 02 Jan 2006 15:04:05 GMT"),
// formatted once per second per thread.
std::string_view httpDate();

// Replaces out with the status line, Date, the reply's own headers,
// Connection (when the request's version does not imply it) and
// Content-Length (unless the status forbids a body), then the blank line.
replyPayload formatReplyHeader(std::string& out, const gatewayReply& reply, std::string_view date,
                               unsigned requestVersion, bool headRequest, bool keepAlive);

}  // namespace storage::internal
