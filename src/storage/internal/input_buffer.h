// The bytes a connection has received and not finished with: the current
// request from its first byte (kept whole so a request with a body can be
// handed over as received), then whatever the client sent after it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace storage::internal {

class inputBuffer {
 public:
  // Starts at `initial` bytes and grows up to `max` while a header is
  // incomplete; holds more only when adopted bytes need it.
  inputBuffer(size_t initial, size_t max, std::string_view adopted = {});

  // Room for the next read, after moving the current request to the front
  // and growing when little room is left. Empty when full at the maximum.
  std::span<char> space();
  void received(size_t n) { end_ += n; }

  // Bytes not yet fed to the parser, and telling it took n of them.
  std::string_view unparsed() const { return {data_.get() + parsed_, end_ - parsed_}; }
  void parsed(size_t n) { parsed_ += n; }

  // The current request from its first byte, and everything after it.
  std::string_view fromRequestStart() const { return {data_.get() + begin_, end_ - begin_}; }
  bool holdsRequestBytes() const { return end_ > begin_; }

  // The current request is over: its bytes go, the next one begins where
  // the parser stopped.
  void finishRequest();

 private:
  void reallocate(size_t capacity);

  std::unique_ptr<char[]> data_;
  size_t capacity_;
  const size_t initial_;
  const size_t max_;
  size_t begin_ = 0;
  size_t parsed_ = 0;
  size_t end_ = 0;
};

}  // namespace storage::internal
