/*
 * Keeps each descriptor with a single owner as it moves, and keeps header names unique regardless
 * of case when they are set through setHeader.
 */
#include "storage/internal/gateway_reply.h"

#include <unistd.h>

#include "base/strings.h"

namespace storage::internal {

fileHandle::~fileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

fileHandle& fileHandle::operator=(fileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving -1 behind stops the other handle's destructor from closing the descriptor now held
    // here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool gatewayReply::hasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::equalFoldASCII(key, name)) return true;
  }
  return false;
}

void gatewayReply::setHeader(std::string_view name, std::string_view value) {
  for (auto& [key, existing] : headers) {
    if (base::equalFoldASCII(key, name)) {
      // The value changes but the name keeps the spelling it was first set with.
      existing = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

gatewayReply protocolErrorReply(unsigned status, std::string_view text) {
  gatewayReply reply;
  reply.status = status;
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.body = text;
  reply.closeConnection = true;
  return reply;
}

}  // namespace storage::internal
