// The header of a request read on an event loop: Beast's parser fed from
// the connection's own buffer, keeping only what the gateway looks at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace storage::internal {

struct requestHead {
  std::string method;
  std::string target;
  std::string keyHeader;    // the first X-Ondrel-Storage-Key
  std::string tokenHeader;  // the first X-Ondrel-Storage-Token
  unsigned version = 11;    // 10 or 11
  bool hasHost = false;
  bool keepAlive = false;
  bool hasBody = false;  // Content-Length above 0, or chunked
};

class requestHeadReader {
 public:
  // headerLimit bounds the header from its first byte to its blank line.
  explicit requestHeadReader(uint32_t headerLimit);
  ~requestHeadReader();
  requestHeadReader(const requestHeadReader&) = delete;
  requestHeadReader& operator=(const requestHeadReader&) = delete;

  enum class progress { needMore, complete, tooLarge, malformed };

  // Forgets the last request; the next bytes fed begin a new one.
  void reset();
  // Parses the bytes that follow those consumed so far. `used` tells how
  // many of them the parser consumed: the caller feeds only what comes after.
  progress feed(std::string_view data, size_t& used);
  // Complete once feed said so.
  const requestHead& head() const { return head_; }

 private:
  class parser;
  struct parserSlot;  // Beast's parser cannot start over; each request gets a fresh one here

  const uint32_t headerLimit_;
  requestHead head_;
  std::unique_ptr<parserSlot> slot_;
  size_t consumed_ = 0;  // bytes of this header the parser has taken
};

}  // namespace storage::internal
