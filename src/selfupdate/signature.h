// The artifact signature: Ed25519 over the 32 raw digest bytes, checked
// against the one configured trust key ("key-id=base64-public-key").
#pragma once

#include <string_view>

#include "base/error.h"

namespace selfupdate {

base::Status verifySignature(std::string_view trustKey, std::string_view keyID, std::string_view signature,
                             std::string_view digestBytes);

}  // namespace selfupdate
