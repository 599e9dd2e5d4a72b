// The bytes of a member as they stand in a JSON text, for values that are
// passed on or decoded later exactly as received (a parsed and re-encoded
// value loses what its bytes said: 5.0 comes back as 5).
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace base::json {

// The raw text of member `key` of the object `objectText` holds (the last
// one when the key repeats, keys compared after unescaping, as the parser
// does), a null as "null"; nothing when the key is absent. A text that is
// not a whole JSON object fails.
Result<std::optional<std::string_view>> rawMember(std::string_view objectText, std::string_view key);

}  // namespace base::json
