// Bounds on an upgrade download.
#pragma once

#include <chrono>
#include <cstdint>

namespace selfupdate {

// An artifact may be exactly 2 GiB; one byte more is refused.
inline constexpr uint64_t kMaxArtifactBytes = uint64_t{2} * 1024 * 1024 * 1024;
// The whole download, redirects and body included.
inline constexpr std::chrono::minutes kDownloadTimeout{30};
// Every redirect target passes the transport rule, so the count matters only
// against loops; this is far beyond what any artifact store uses.
inline constexpr int kMaxDownloadRedirects = 50;

}  // namespace selfupdate
