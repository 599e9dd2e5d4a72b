// The digest that tells whether an allocation's spec changed at the same
// placement epoch.
#pragma once

#include <string>

#include "executor/records.h"

namespace executor {

// SHA-256, 64 lowercase hex digits, of the AllocationSpec re-encoded compactly with
// the wire's key order and omission rules; `arguments` is null when it
// arrived null or absent and [] when it arrived empty.
std::string allocationSpecDigest(const AllocationSpec& spec);

}  // namespace executor
