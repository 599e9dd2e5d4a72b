// One request and its response over a connection of its own, on Asio and
// Beast, driven on the calling thread so that a cancelled context or a
// passed deadline ends it at once.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "transport/http_transport.h"
#include "transport/proxy.h"

namespace transport::internal {

base::Result<int> runExchange(const base::ContextPtr& ctx, const Request& request,
                              std::optional<HttpTransport::Clock::time_point> deadline,
                              const std::shared_ptr<const TlsPolicy>& policy, const ProxySettings& proxies,
                              const HttpTransport::ResponseHandler& handler);

}  // namespace transport::internal
