// Process-wide libcurl set-up, and handles whose descriptors never leak into
// a program the agent executes.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

namespace transport::internal {

// curl_global_init, once per process, from whichever thread comes first.
void ensureCurlInitialised();

// CURLOPT_OPENSOCKETFUNCTION: every connection socket is close-on-exec.
curl_socket_t openCloseOnExecSocket(void* unused, curlsocktype purpose, curl_sockaddr* address);

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

// A multi handle (its own connection cache) whose wake-up socket pair is
// close-on-exec. Null when curl is out of memory.
MultiHandle newMultiHandle();

// Multi handles kept with their idle connections between requests, so a
// client reuses connections; one request uses one handle at a time.
class MultiPool {
 public:
  MultiHandle take();
  void giveBack(MultiHandle multi);

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex mutex_;
  std::vector<MultiHandle> idle_;
};

}  // namespace transport::internal
