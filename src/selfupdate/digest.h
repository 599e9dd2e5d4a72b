// Checking a file on disk against an artifact's SHA-256 digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace selfupdate {

// True when the file holds at most `maxBytes` bytes whose SHA-256 equals the
// 32 `digestBytes`. Open and read failures are errors. Reads at most one
// byte past the cap.
base::Result<bool> fileMatchesDigest(const std::string& path, std::string_view digestBytes, uint64_t maxBytes);

}  // namespace selfupdate
