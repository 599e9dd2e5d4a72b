// A blocking-style stream over a non-blocking TCP socket, for one connection
// thread: reads wait with poll(2) under an optional deadline, writes wait
// without one. It meets Beast's SyncReadStream and SyncWriteStream
// requirements. Forced shutdown of the socket (shutdown(2) from another
// thread) wakes every wait.
#pragma once

#include <sys/uio.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace storage::internal {

class socketStream {
 public:
  using clock = std::chrono::steady_clock;

  explicit socketStream(int fd) : fd_(fd) {}

  // While set, writes tell the kernel that more data follows at once (the
  // file after its header), so both leave in full segments.
  void setMoreFollows(bool more) { moreFollows_ = more; }

  // Applies to reads until changed; nothing means wait as long as it takes.
  void setReadDeadline(std::optional<clock::time_point> deadline) { readDeadline_ = deadline; }

  // Sends `length` bytes of the file from its start. False when the
  // connection failed or the file ended early.
  bool sendFile(int fileFd, uint64_t length);
  bool writeAll(std::string_view data);
  // Ends our side and reads whatever the peer still sends for a short
  // while, so that closing with unread input does not reset the connection
  // before the peer has read our last reply.
  void closeWriteAndDrain(std::chrono::milliseconds linger);

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    std::array<iovec, kMaxBuffers> vectors;
    return readVectors(vectors.data(), toVectors(buffers, vectors), ec);
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    std::array<iovec, kMaxBuffers> vectors;
    return writeVectors(vectors.data(), toVectors(buffers, vectors), ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr size_t kMaxBuffers = 16;

  template <class BufferSequence>
  static size_t toVectors(const BufferSequence& buffers, std::array<iovec, kMaxBuffers>& vectors) {
    size_t count = 0;
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count < kMaxBuffers; ++it) {
      boost::asio::const_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      vectors[count++] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
    }
    return count;
  }

  size_t readVectors(iovec* vectors, size_t count, boost::system::error_code& ec);
  size_t writeVectors(const iovec* vectors, size_t count, boost::system::error_code& ec);
  // Waits for the events on the socket until the deadline; false with ec set
  // on time-out or failure.
  bool waitFor(short events, std::optional<clock::time_point> deadline, boost::system::error_code& ec);

  int fd_;
  std::optional<clock::time_point> readDeadline_;
  bool moreFollows_ = false;
};

}  // namespace storage::internal
