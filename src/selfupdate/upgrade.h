// The "agent.upgrade" server operation: stage the signed artifact, check that
// it runs and reports the promised version, then install it over the running
// program. The restart comes after the result is sent (restart.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "selfupdate/limits.h"

namespace selfupdate {

struct UpgradeSettings {
  std::string StatePath;      // the artifacts directory sits beside it
  std::string ArtifactKey;    // "key-id=base64-public-key"
  std::string TLSCA;
  std::string TLSServerName;
  // Empty: the running program, as the kernel reports it.
  std::string runningProgramPath;
  uint64_t maxArtifactBytes = kMaxArtifactBytes;
};

// "artifacts" in the directory of the state file.
std::string artifactsDirectory(std::string_view statePath);

// `payloadJSON` is the request's payload as received (empty when absent).
// Returns the install message.
base::Result<std::string> upgradeServerAgent(const base::ContextPtr& ctx, const UpgradeSettings& settings,
                                             std::string_view payloadJSON);

// Runs `stagedPath --version` and compares its trimmed output with the
// trimmed `version`.
base::Status validateServerAgentBinary(const base::ContextPtr& ctx, const std::string& stagedPath,
                                       std::string_view version);

}  // namespace selfupdate
