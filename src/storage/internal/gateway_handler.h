// What the gateway answers to one request, apart from HTTP framing: the
// not-found reply outside the storage prefix, and inside it authorisation
// and the object routes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/internal/gateway_reply.h"

namespace storage::internal {

class storageGatewayHandler {
 public:
  // Fails unless the trimmed, cleaned node root is absolute and not "/".
  static base::Result<storageGatewayHandler> create(std::string key, std::string_view nodeRoot, uint64_t objectLimit);

  gatewayReply serve(gatewayRequest& request) const;
  // True only for a request whose body the gateway reads: a PUT of a valid
  // object path with the key. Every other request is answered without
  // reading its body, so none can hold the server by sending it slowly.
  bool needsBody(const gatewayRequest& request) const;

 private:
  storageGatewayHandler(std::string key, std::string root, uint64_t objectLimit)
      : key_(std::move(key)), root_(std::move(root)), objectLimit_(objectLimit) {}

  bool tokenAllows(const gatewayRequest& request, std::string_view rawQuery, std::string_view pool,
                   std::string_view object) const;

  std::string key_;
  std::string root_;
  uint64_t objectLimit_;
};

// Streams the body into a temporary file beside objectPath while hashing it,
// and renames it over the object once whole. On success the reply holds the
// digest and size; on failure nothing changed on disk.
base::Status receiveStorageGatewayObject(gatewayReply& reply, requestBody& body, const std::string& objectPath,
                                         uint64_t objectLimit);

// {"error":"..."} with its status, unless a reply has already begun.
void writeStorageGatewayError(gatewayReply& reply, unsigned status, std::string_view message);

}  // namespace storage::internal
