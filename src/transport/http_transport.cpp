#include "transport/http_transport.h"

#include "transport/internal/curl_runtime.h"
#include "transport/internal/exchange.h"

namespace transport {

HttpTransport::HttpTransport(std::shared_ptr<const TlsPolicy> policy)
    : policy_(std::move(policy)), pool_(std::make_unique<internal::MultiPool>()) {
  internal::ensureCurlInitialised();
}

HttpTransport::~HttpTransport() = default;

base::Result<int> HttpTransport::roundTrip(const base::ContextPtr& ctx, const Request& request,
                                           std::optional<Clock::time_point> deadline,
                                           const ResponseHandler& handler) const {
  internal::MultiHandle multi = pool_->take();
  if (!multi) return base::failf("create HTTP connection pool: out of memory");
  auto status = internal::runExchange(multi.get(), ctx, request, deadline, policy_, handler);
  pool_->giveBack(std::move(multi));
  return status;
}

base::Result<std::shared_ptr<HttpTransport>> NewHTTPTransport(TlsOptions options) {
  auto policy = TlsPolicy::create(std::move(options));
  if (!policy) return base::fail(policy.error());
  return std::make_shared<HttpTransport>(std::move(*policy));
}

base::Result<std::shared_ptr<HttpTransport>> NewHTTPTransport(const std::string& caBundlePath,
                                                              const std::string& serverName,
                                                              ClientCertificateLoader loader) {
  return NewHTTPTransport(TlsOptions{caBundlePath, serverName, std::move(loader)});
}

}  // namespace transport
