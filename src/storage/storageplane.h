// Gateway key comparison for the storage data plane.
#pragma once

#include <string_view>

namespace storageplane {

// True when the presented key equals the configured one, both trimmed of
// white space, compared in constant time. An empty configured key matches
// nothing.
bool KeyMatches(std::string_view configured, std::string_view presented);

}  // namespace storageplane
