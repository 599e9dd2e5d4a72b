/*
 * Splits a decoded path at the first two slashes after the prefix and copies out the pool and
 * object names, so the result does not depend on the caller's buffer.
 */
#include "storage/gateway_path.h"

#include "storage/replica_id.h"

namespace storage {

std::optional<storageObjectName> storageGatewayPath(std::string_view path) {
  if (!path.starts_with(kStorageGatewayPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kStorageGatewayPrefix.size());
  const size_t firstSlash = rest.find('/');
  if (firstSlash == std::string_view::npos) return std::nullopt;
  const size_t secondSlash = rest.find('/', firstSlash + 1);
  if (secondSlash == std::string_view::npos) return std::nullopt;
  const std::string_view pool = rest.substr(0, firstSlash);
  const std::string_view word = rest.substr(firstSlash + 1, secondSlash - firstSlash - 1);
  // A further slash lands in the object identifier and makes it invalid.
  const std::string_view object = rest.substr(secondSlash + 1);
  // An empty pool or object, as in "/v1/storage//object/o1", gets past the slash searches and is
  // refused here by the identifier check.
  if (word != "object" || !validStorageReplicaID(pool) || !validStorageReplicaID(object)) return std::nullopt;
  return storageObjectName{std::string(pool), std::string(object)};
}

}  // namespace storage
