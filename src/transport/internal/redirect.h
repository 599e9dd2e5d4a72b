// How the client follows a redirect: which answers are redirects, where they
// lead, and what the next request keeps of the original.
#pragma once

#include <string_view>

#include "base/error.h"
#include "transport/http_types.h"

namespace transport::internal {

// 301, 302, 303, 307 or 308 with a Location header. Other 3xx answers, and
// redirects without a Location, are final responses.
bool isFollowedRedirect(const ResponseHead& head);

// The request that follows `current` after it was answered with `status` and
// `location`. 301, 302 and 303 turn a request other than GET or HEAD into a
// GET without body; 307 and 308 keep method and body. Headers come from
// `original`; credentials and cookies are dropped when the target host is
// neither the original host nor one of its subdomains.
base::Result<Request> redirectedRequest(const Request& original, const Request& current, int status,
                                        std::string_view location);

}  // namespace transport::internal
