// The storage replicas and mounts a server holds, as far as the dev Manager
// knows them: the answers of the storage operations it sent ("storage.sync",
// "storage.mount", "storage.unmount"), folded in as they succeed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/timeutil.h"

namespace devmanager {

inline constexpr size_t kStorageRecordsKept = 256;

struct storageReplica {
  std::string poolId;
  std::string rootPath;
  int64_t objectCount = 0;
  int64_t bytes = 0;
  std::string generatedAt;  // the manifest's time, as the agent reported it
  base::Time syncedAt;
};

struct storageMount {
  std::string mountId;
  std::string poolId;
  std::string path;
  std::string transport;  // "local-replica", "manager-mtls" or "mixed"
  int64_t objectCount = 0;
  base::Time mountedAt;
};

struct serverStorage {
  std::map<std::string, storageReplica> replicas;  // by pool id
  std::map<std::string, storageMount> mounts;      // by mount id
};

// Folds a succeeded storage operation into `storage`. The payload is the
// one the Manager sent, the result the agent's answer; other actions and
// answers that do not decode leave it as it was.
void applyStorageResult(serverStorage& storage, std::string_view action, std::string_view payloadJson,
                        std::string_view resultJson, const base::Time& at);

}  // namespace devmanager
