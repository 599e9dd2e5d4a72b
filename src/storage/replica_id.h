// The identifier rule shared by the gateway, replica sync, projection and
// object transfer: pool and object identifiers become file names, so they
// can never name a directory or climb out of one.
#pragma once

#include <string_view>

namespace storage {

// 1 to 160 bytes of ASCII letters, digits, "-", "_" and ".", and neither
// "." nor "..".
bool validStorageReplicaID(std::string_view id);

}  // namespace storage
