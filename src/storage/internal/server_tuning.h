// Limits of the gateway's connections that tests need other than in
// service. A server reads them once, when it starts.
#pragma once

#include <chrono>
#include <cstdint>

namespace storage::internal {

// A request header, from its first byte to its blank line, is at most this long.
inline constexpr uint32_t kMaxHeaderBytes = 16 * 1024;
// How long a closing connection keeps reading so the peer sees our reply.
inline constexpr std::chrono::milliseconds kCloseLinger{500};

struct serverTuning {
  // The first request's header is due this long after accept; a later
  // request's header this long after its first byte arrived.
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10);
  // Event loops serving connections; 0 means one per processor.
  unsigned eventLoops = 0;
  // Threads receiving upload bodies at once; further uploads wait in line,
  // holding no thread.
  unsigned uploadThreads = 32;
};

serverTuning currentServerTuning();

// Servers started while this lives take the given tuning (for tests).
class scopedServerTuning {
 public:
  explicit scopedServerTuning(serverTuning tuning);
  ~scopedServerTuning();
  scopedServerTuning(const scopedServerTuning&) = delete;
  scopedServerTuning& operator=(const scopedServerTuning&) = delete;

 private:
  serverTuning previous_;
};

}  // namespace storage::internal
