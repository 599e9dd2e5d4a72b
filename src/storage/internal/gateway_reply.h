// The request and reply records between the HTTP connection and the storage
// handler, free of any HTTP library so the handler stays small and the
// library stays in one source file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace storage::internal {

// The request body as the handler consumes it. The first read may answer
// "100 Continue" to a client that waits for it.
class requestBody {
 public:
  virtual ~requestBody() = default;
  // Up to buffer.size() bytes; 0 once the body has ended. A body that breaks
  // off before its end is an error.
  virtual base::Result<size_t> read(std::span<char> buffer) = 0;
};

struct gatewayRequest {
  std::string_view method;
  std::string_view target;       // as received: "/v1/storage/p/object/o?storage_token=..."
  std::string_view keyHeader;    // X-Ondrel-Storage-Key
  std::string_view tokenHeader;  // X-Ondrel-Storage-Token
  requestBody& body;
};

// An open descriptor, closed with its owner.
class fileHandle {
 public:
  fileHandle() = default;
  explicit fileHandle(int fd) : fd_(fd) {}
  ~fileHandle();
  fileHandle(fileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  fileHandle& operator=(fileHandle&& other) noexcept;
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct gatewayReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length and Date are the connection's
  std::string body;
  // Declared length when the bytes do not come from `body`: the object's
  // size for GET and HEAD.
  std::optional<uint64_t> contentLength;
  fileHandle file;               // sent after the header, zero-copy
  bool closeConnection = false;  // the request could not be understood

  bool hasHeader(std::string_view name) const;
  void setHeader(std::string_view name, std::string_view value);
};

// The server's answer to a request it cannot take apart: plain text, and the
// connection closes after it.
gatewayReply protocolErrorReply(unsigned status, std::string_view text);

}  // namespace storage::internal
