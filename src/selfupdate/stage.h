// Staging an upgrade artifact: every check that needs no network first (the
// signature included), then a content-addressed download into the artifacts
// directory, reused when the same digest is asked for again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "selfupdate/limits.h"

namespace selfupdate {

// Returns the staged file: `artifactsDir`/<64 lowercase hex digits>, mode
// 0700. `digest` may carry a "sha256:" prefix, in either case; `trustKey` is
// "key-id=base64-public-key"; `caPath` and `serverName` are the configured
// TLS CA and server name.
base::Result<std::string> Stage(const base::ContextPtr& ctx, const std::string& artifactsDir,
                                std::string_view sourceURL, std::string_view digest, std::string_view signature,
                                std::string_view keyID, std::string_view trustKey, const std::string& caPath,
                                std::string_view serverName, uint64_t maxArtifactBytes = kMaxArtifactBytes);

}  // namespace selfupdate
