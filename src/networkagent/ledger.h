// The network ledger: one record per network domain with its WireGuard key
// pair and what was last applied, kept in a JSON file that survives restarts.
// The file holds private keys: mode 0600 in a directory made with mode 0700.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace networkagent {

struct record {
  std::string network_domain_id;
  std::string interface_name;
  std::string device_name;
  std::string private_key;
  std::string public_key;
  int64_t applied_generation = 0;
  std::string status;  // "ready", "failed" or "deleted"
  std::string last_error;
  std::string desired_digest;
  int64_t userspace_pid = 0;
  int64_t listen_port = 0;
  std::vector<std::string> overlay_cidrs;
};

using recordMap = std::map<std::string, record>;

// A missing file is an empty ledger; a decode failure is "decode network
// ledger: %w"; other read errors come back unchanged.
base::Result<recordMap> loadLedger(const std::string& path);
// Replaces the file whole (atomic write with ".network-ledger-" temporaries).
base::Status saveLedger(const std::string& path, const recordMap& records);

// The records shared between the run loop and the path loop. Every access
// takes the lock for one map operation only, never across a host command.
class networkLedger {
 public:
  explicit networkLedger(recordMap records) : records_(std::move(records)) {}

  std::optional<record> find(const std::string& domainId) const;
  void store(const record& r);
  // Drops the "deleted" records of domains not in the set.
  void pruneDeleted(const std::vector<std::string>& keepDomainIds);
  recordMap snapshot() const;

 private:
  mutable std::mutex mu_;
  recordMap records_;
};

}  // namespace networkagent
