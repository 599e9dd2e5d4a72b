// One request and its response on a curl multi handle, driven on the calling
// thread so that a cancelled context wakes it at once.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "base/context.h"
#include "transport/http_transport.h"

namespace transport::internal {

base::Result<int> runExchange(CURLM* multi, const base::ContextPtr& ctx, const Request& request,
                              std::optional<HttpTransport::Clock::time_point> deadline,
                              const std::shared_ptr<const TlsPolicy>& policy,
                              const HttpTransport::ResponseHandler& handler);

}  // namespace transport::internal
