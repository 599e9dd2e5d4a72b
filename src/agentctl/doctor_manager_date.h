// The HTTP Date header (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT").
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"

namespace agentctl {

base::Result<base::Time> parseHTTPDate(std::string_view text);

}  // namespace agentctl
