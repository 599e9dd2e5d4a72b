// Reading the kernel's pseudo-files: they report size 0, so they are read
// until end of file, never by their stated size.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hoststats::internal {

// Large enough for /proc/self/mounts on hosts with thousands of mounts.
inline constexpr size_t kMaxFileBytes = 16u << 20;

// The whole file in one string; more than kMaxFileBytes is an error.
base::Result<std::string> readFile(const std::string& path);

// Calls onLine for every line (without its line feed) while reading in
// fixed-size chunks, so files that grow with the host's load (socket
// tables) never sit in memory whole. Overlong lines are dropped.
base::Status forEachLineOfFile(const std::string& path,
                               const std::function<void(std::string_view line)>& onLine);

// Calls onEntry with every name in the directory except "." and "..".
base::Status forEachDirectoryEntry(const std::string& path,
                                   const std::function<void(std::string_view name)>& onEntry);

}  // namespace hoststats::internal
