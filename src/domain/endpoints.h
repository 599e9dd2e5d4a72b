// The Manager's endpoints as the agent speaks to them. Every request but
// enrollment carries the bearer token and the server id headers.
#pragma once

#include <string_view>

namespace domain {

inline constexpr std::string_view kEnrollPath = "/api/v1/infrastructure/enroll";
inline constexpr std::string_view kHeartbeatPath = "/api/v1/infrastructure/heartbeat";
inline constexpr std::string_view kAllocationSyncPath = "/api/v1/infrastructure/sync";
inline constexpr std::string_view kNetworkSyncPath = "/api/v1/infrastructure/network-sync";
inline constexpr std::string_view kControlConnectPath = "/api/v1/infrastructure/connect";

// Storage paths hang below this prefix plus the escaped pool id.
inline constexpr std::string_view kStoragePoolsPrefix = "/api/v1/infrastructure/storage-pools/";
inline constexpr std::string_view kStorageManifestSuffix = "/manifest";
inline constexpr std::string_view kStorageReplicaManifestSuffix = "/replica-manifest";
inline constexpr std::string_view kStorageObjectsSegment = "/objects/";
inline constexpr std::string_view kStorageReplicaObjectsSegment = "/replica-objects/";
inline constexpr std::string_view kStorageContentSuffix = "/content";
inline constexpr std::string_view kStorageLocationSuffix = "/location";

inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kBearerPrefix = "Bearer ";
inline constexpr std::string_view kServerIDHeader = "X-Server-ID";
inline constexpr std::string_view kJSONContentType = "application/json";

// Success status of each endpoint; anything else is a failure.
inline constexpr int kEnrollSuccessStatus = 201;
inline constexpr int kHeartbeatSuccessStatus = 200;
inline constexpr int kSyncSuccessStatus = 200;

}  // namespace domain
