// Which container names the Docker actions accept, and how many log lines
// "docker.logs" asks for.
#pragma once

#include <cstdint>
#include <string_view>

namespace operations {

// 1 to 128 ASCII characters: a letter or digit first, then letters, digits,
// ".", "_" or "-". Nothing a shell or Docker's flag parser could misread.
bool validContainerName(std::string_view name);

inline constexpr int64_t kDefaultLogTail = 200;
inline constexpr int64_t kMaxLogTail = 10000;

// The requested tail when it is 1 to 10000, else 200.
int64_t clampLogTail(int64_t requested);

}  // namespace operations
