// The gateway's object path: "/v1/storage/<pool>/object/<object>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace storage {

inline constexpr std::string_view kStorageGatewayPrefix = "/v1/storage/";

struct storageObjectName {
  std::string pool;
  std::string object;
};

// The pool and object named by a decoded URL path, or nothing when the path
// is not exactly of that form with two valid identifiers.
std::optional<storageObjectName> storageGatewayPath(std::string_view path);

}  // namespace storage
