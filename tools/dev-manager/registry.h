// The servers this dev Manager enrolled: identities and current connection
// tokens, kept in DATA/servers.json so agents survive a restart; plus what
// each server reported since this process started.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace devmanager {

struct serverIdentity {
  std::string id;
  std::string deviceIdentity;
  std::string poolId;
  std::string hostname;
  base::Time enrolledAt;
  int64_t enrollments = 0;
  bool revoked = false;  // the token was voided and no enrollment followed
};

// What a server reported; lives only in memory.
struct serverActivity {
  base::Time lastHeartbeatAt;
  int64_t heartbeats = 0;
  std::string lastHeartbeat;       // raw JSON body, empty before the first
  std::string lastAllocationSync;  // raw JSON body of the last sync request
  std::string lastNetworkSync;     // raw JSON body of the last network sync request
  int64_t networkSyncs = 0;
  // The latest requests in arrival order ("enroll", "heartbeat", "sync",
  // "network-sync"), oldest first; shows what followed what.
  std::vector<std::string> recentRequests;
};

struct serverView {
  serverIdentity identity;
  serverActivity activity;
};

struct enrollment {
  std::string deviceIdentity;
  std::string poolId;
  std::string hostname;
};

struct enrolledServer {
  std::string id;
  std::string token;  // the new connection token; only its digest is stored
  bool reenrolled = false;
};

class serverRegistry {
 public:
  // Reads the file when it exists; the file is written on every change of
  // identities or tokens.
  static base::Result<std::unique_ptr<serverRegistry>> open(std::string path);

  bool knows(std::string_view deviceIdentity) const;
  // A known device identity keeps its server id; either way a new token
  // replaces the previous one.
  base::Result<enrolledServer> enroll(const enrollment& request, const base::Time& now);
  // The server whose current token this is; compared in constant time.
  std::optional<serverIdentity> authenticate(std::string_view serverId, std::string_view token) const;
  // Voids the server's token; NotFound for an unknown id.
  base::Status revoke(std::string_view serverId);

  void recordHeartbeat(std::string_view serverId, std::string body, const base::Time& at);
  void recordAllocationSync(std::string_view serverId, std::string body);
  void recordNetworkSync(std::string_view serverId, std::string body);

  std::optional<serverView> find(std::string_view serverId) const;
  std::vector<serverView> list() const;

 private:
  struct entry {
    serverIdentity identity;
    std::string tokenDigest;  // SHA-256 of the token, hex; empty when revoked
    serverActivity activity;
  };

  explicit serverRegistry(std::string path) : path_(std::move(path)) {}
  base::Status load();
  base::Status saveLocked() const;
  entry* findLocked(std::string_view serverId);
  static void noteRequest(entry& e, std::string_view kind);
  const entry* findLocked(std::string_view serverId) const;

  std::string path_;
  mutable std::mutex mutex_;
  std::map<std::string, entry, std::less<>> servers_;  // by server id
};

}  // namespace devmanager
