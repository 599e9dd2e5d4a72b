// What each server should run: JSON lists in DATA/desired/<server-id>/
// (allocations.json, networks.json) that the user edits by hand or through
// the admin API. Read afresh on every sync, so edits apply at the next one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace devmanager {

enum class desiredKind { allocations, networks };

std::string_view desiredFileName(desiredKind kind);

class desiredState {
 public:
  explicit desiredState(std::string dataDir) : dataDir_(std::move(dataDir)) {}

  std::string path(std::string_view serverId, desiredKind kind) const;
  // The list as compact JSON; "[]" when the file is absent or holds null.
  base::Result<std::string> read(std::string_view serverId, desiredKind kind) const;
  // Replaces the file with the list; anything but a JSON list (or null) is refused.
  base::Status write(std::string_view serverId, desiredKind kind, std::string_view json) const;

 private:
  std::string dataDir_;
};

}  // namespace devmanager
