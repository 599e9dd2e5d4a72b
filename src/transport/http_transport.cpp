/*
 * Builds a transport from TLS options and hands each round trip to a new exchange, adding the
 * stored policy and proxy settings. Both factory overloads end in TlsPolicy::create, whose error
 * is returned before a transport exists. roundTrip only reads the members, so no response state
 * carries over between calls.
 */
#include "transport/http_transport.h"

#include "transport/internal/exchange.h"

namespace transport {

HttpTransport::HttpTransport(std::shared_ptr<const TlsPolicy> policy, ProxySettings proxies)
    : policy_(std::move(policy)), proxies_(std::move(proxies)) {}

base::Result<int> HttpTransport::roundTrip(const base::ContextPtr& ctx, const Request& request,
                                           std::optional<Clock::time_point> deadline,
                                           const ResponseHandler& handler) const {
  return internal::runExchange(ctx, request, deadline, policy_, proxies_, handler);
}

base::Result<std::shared_ptr<HttpTransport>> NewHTTPTransport(TlsOptions options) {
  auto policy = TlsPolicy::create(std::move(options));
  if (!policy) return base::fail(policy.error());
  // Leaving out the second argument makes ProxySettings::fromEnvironment() run for each transport
  // built.
  return std::make_shared<HttpTransport>(std::move(*policy));
}

base::Result<std::shared_ptr<HttpTransport>> NewHTTPTransport(const std::string& caBundlePath,
                                                              const std::string& serverName,
                                                              ClientCertificateLoader loader) {
  return NewHTTPTransport(TlsOptions{caBundlePath, serverName, std::move(loader)});
}

}  // namespace transport
