// The Manager HTTP client: a transport plus an overall time-out and the
// redirect rules. Built afresh for each operation that talks to the Manager.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "transport/http_transport.h"
#include "transport/http_types.h"

namespace transport {

inline constexpr int kMaxRedirects = 10;

struct ClientOptions {
  // Covers the whole request: connection, redirects and the body. Zero: none.
  base::Duration overallTimeout{0};
  // Asked before each redirect; none follows every one, up to maxRedirects.
  CheckRedirect checkRedirect;
  // Redirects followed before the request fails.
  int maxRedirects = kMaxRedirects;
};

// Errors read like Go's: `Post "https://host/path": <cause>`, the cause kept
// for kind queries (isCancelled, isDeadlineExceeded). Safe for concurrent use.
class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<HttpTransport> transport, ClientOptions options = {});

  // The whole response; the body is read up to `bodyLimit` bytes, a longer
  // one is cut there without error and its transfer stopped.
  base::Result<Response> send(const base::ContextPtr& ctx, const Request& request, size_t bodyLimit) const;

  // The final response's body goes to the sink as it arrives (nothing is
  // held in memory); `onHead` sees the status and headers first. Returns the
  // status. An error from the sink or from `onHead` stops the transfer and
  // is returned unchanged.
  base::Result<int> stream(const base::ContextPtr& ctx, const Request& request, const BodySink& sink,
                           const HeadCheck& onHead = {}) const;

  const std::shared_ptr<HttpTransport>& transport() const { return transport_; }
  const ClientOptions& options() const { return options_; }

 private:
  using BodyReceiver = std::function<base::Result<HttpTransport::Flow>(std::string_view chunk)>;
  base::Result<int> perform(const base::ContextPtr& ctx, const Request& request, const HeadCheck& onHead,
                            const BodyReceiver& onBody) const;

  std::shared_ptr<HttpTransport> transport_;
  ClientOptions options_;
};

base::Result<HttpClient> NewHTTPClient(const std::string& caBundlePath, const std::string& serverName,
                                       ClientCertificateLoader loader, base::Duration overallTimeout);

}  // namespace transport
