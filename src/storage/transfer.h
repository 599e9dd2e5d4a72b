// Moving pool data onto the host: manifests from the Manager, object bytes
// straight from a storage node's gateway with a capability token, or else
// from the Manager. Bytes go from the network through SHA-256 into the
// target file in one pass; an object is never held in memory.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/confined_dir.h"
#include "storage/manifest.h"
#include "storage/object_file.h"
#include "transport/http_client.h"
#include "transport/http_types.h"

namespace storage {

using clientFactory = std::function<base::Result<transport::HttpClient>()>;

// How to reach the Manager (and the gateways it names) for one operation.
struct managerAccess {
  std::string baseURL;        // the Manager URL, no trailing slash
  transport::Headers headers;  // "Authorization: Bearer ..." and "X-Server-ID"
  clientFactory managerClient;
  // The gateways' client; none: default TLS trust, no client certificate,
  // 30 minutes per request.
  clientFactory gatewayClient;
};

// Reply text kept for error messages.
inline constexpr size_t kManagerErrorTextLimit = 64 * 1024;
inline constexpr size_t kGatewayErrorTextLimit = 8 * 1024;
inline constexpr size_t kLocationLimit = 64 * 1024;

// Where the Manager says an object can be fetched directly: gateway URLs
// and the capability token they accept.
struct objectLocation {
  std::vector<std::string> endpoints;
  std::string token;
};

// The Manager's location reply: its first JSON value, within kLocationLimit.
// A token that cannot be a header value or an endpoint holding a control
// character fails it, and with it the direct route.
base::Result<objectLocation> decodeObjectLocation(std::string_view body);

base::Result<StorageManifest> fetchStorageManifest(const base::ContextPtr& ctx, const managerAccess& access,
                                                   std::string_view pool, bool replica);

// Streams the object from the first gateway of its location that answers
// 200 into the sink. `bodyStarted` tells whether a gateway's body began
// flowing: an error before that means the direct route failed, after it
// that the transfer did. `servedBy`, when given, learns that gateway's URL.
base::Status downloadProjectedObjectDirectBody(const base::ContextPtr& ctx, const managerAccess& access,
                                               std::string_view pool, std::string_view object,
                                               const transport::BodySink& sink, bool& bodyStarted,
                                               std::string* servedBy = nullptr);

// The object into dir/name (mode 0440): the direct route first, the
// Manager's content route when it fails before any byte arrived.
base::Result<objectDigest> downloadProjectedObject(const base::ContextPtr& ctx, const managerAccess& access,
                                                   std::string_view pool, std::string_view object,
                                                   const confinedDir& dir, std::string_view name, bool replica,
                                                   uint64_t limit = kStorageObjectLimit);

// The object into dir/name, checked against its manifest entry. Bytes from
// a storage node that fail the check never take the target's place: the
// node is logged and the object is fetched once from the Manager's route,
// so one damaged replica elsewhere fails no sync here.
base::Status downloadVerifiedObject(const base::ContextPtr& ctx, const managerAccess& access, std::string_view pool,
                                    const StorageManifestObject& entry, const confinedDir& dir, std::string_view name,
                                    bool replica, uint64_t limit = kStorageObjectLimit);

// Go's url.PathEscape.
std::string escapePathSegment(std::string_view segment);

}  // namespace storage
