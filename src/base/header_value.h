// Values bound for HTTP header lines that come from outside (the Manager's
// answers, the state file): a CR or LF in one would end its line early and
// let the rest pass for headers of its own, a NUL cuts it short.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

// Fails, naming `what` but never echoing the value (it may be a secret),
// when the value holds CR, LF or NUL.
Status checkHeaderValue(std::string_view what, std::string_view value);

}  // namespace base
