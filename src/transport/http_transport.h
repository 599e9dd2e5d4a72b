// HTTP/1.1 exchanges, each over a connection of its own (a client lives for
// one operation, so there is nothing to keep alive and no use for HTTP/2),
// with the TLS policy applied to every TLS connection and proxies from the
// environment (proxy.h). Redirects are the client's business (http_client.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "transport/http_types.h"
#include "transport/proxy.h"
#include "transport/tls_policy.h"

namespace transport {

class HttpTransport {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether the transfer should go on.
  enum class Flow { Continue, Stop };
  struct ResponseHandler {
    // The status and headers of the final (not 1xx) response.
    std::function<base::Result<Flow>(const ResponseHead& head)> onHead;
    std::function<base::Result<Flow>(std::string_view chunk)> onBody;
  };

  explicit HttpTransport(std::shared_ptr<const TlsPolicy> policy,
                         ProxySettings proxies = ProxySettings::fromEnvironment());
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // For other TLS stacks (the control websocket) to apply the same policy.
  const std::shared_ptr<const TlsPolicy>& tlsPolicy() const { return policy_; }

  // Sends the request and feeds the response to the handler; returns the
  // status. A Stop from the handler ends the transfer without error, an error
  // from it ends the transfer with that error. Past the deadline the result
  // is "context deadline exceeded"; a cancelled context ends the transfer at
  // once with the context's error. The request must outlive the call.
  base::Result<int> roundTrip(const base::ContextPtr& ctx, const Request& request,
                              std::optional<Clock::time_point> deadline, const ResponseHandler& handler) const;

 private:
  std::shared_ptr<const TlsPolicy> policy_;
  ProxySettings proxies_;
};

// A transport with the Manager's TLS policy. When the CA bundle path, the
// server name and the loader are all unset, the platform's TLS defaults apply.
base::Result<std::shared_ptr<HttpTransport>> NewHTTPTransport(const std::string& caBundlePath,
                                                              const std::string& serverName,
                                                              ClientCertificateLoader loader);
base::Result<std::shared_ptr<HttpTransport>> NewHTTPTransport(TlsOptions options);

}  // namespace transport
