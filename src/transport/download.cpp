#include "transport/download.h"

namespace transport {
namespace {

base::Status requireSuccess(const ResponseHead& head) {
  if (head.status >= 200 && head.status <= 299) return {};
  return base::failf("download returned {}", head.status);
}

}  // namespace

base::Result<uint64_t> DownloadTo(const base::ContextPtr& ctx, const HttpClient& client, const Download& download,
                                  const BodySink& destination) {
  uint64_t received = 0;
  auto keep = [&](std::string_view chunk) -> base::Status {
    if (chunk.size() > download.maxBytes - received) return base::fail(download.tooLarge);
    received += chunk.size();
    if (download.onChunk) download.onChunk(chunk);
    return destination(chunk);
  };
  auto status = client.stream(ctx, download.request, keep, download.acceptHead ? download.acceptHead : requireSuccess);
  if (!status) return base::fail(status.error());
  return received;
}

}  // namespace transport
