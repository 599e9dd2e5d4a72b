// The environment of an allocation's container, handed to `docker run` in a
// private file rather than on its command line.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace executor {

inline constexpr std::string_view kEnvironmentFilePrefix = ".ondrel-allocation-env-";

// A new 0600 file in $TMPDIR (else /tmp) with one name=value line per entry,
// names in ascending order; empty for an empty map. The caller removes it.
base::Result<std::string> writeAllocationEnvironment(const std::map<std::string, std::string>& environment);

}  // namespace executor
