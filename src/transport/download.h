// Streaming a response body to its destination without holding it in
// memory: artifacts for the self-update, storage objects for replica sync.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "transport/http_client.h"
#include "transport/http_types.h"

namespace transport {

struct Download {
  Request request;  // a GET unless set otherwise; headers as the endpoint needs
  // More body bytes than this fail with `tooLarge`; one byte over is enough
  // to tell, nothing past it is read.
  uint64_t maxBytes = UINT64_MAX;
  base::Error tooLarge{"download exceeds its size limit", base::ErrorKind::TooLarge};
  // Judges the status and headers before any byte reaches the destination.
  // None: any status from 200 to 299, else "download returned %d".
  HeadCheck acceptHead;
  // Receives each chunk, in order, before the destination: hashing, counting.
  std::function<void(std::string_view chunk)> onChunk;
};

// Writes the body to `destination` (a file, a pipe) chunk by chunk and
// returns the number of bytes written. An error from the destination, from
// `acceptHead` or the size limit ends the transfer and is returned unchanged;
// request failures come wrapped as the client reports them.
base::Result<uint64_t> DownloadTo(const base::ContextPtr& ctx, const HttpClient& client, const Download& download,
                                  const BodySink& destination);

}  // namespace transport
