// The allocation ledger: the last outcome per allocation, kept in a JSON
// file that survives restarts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/timeutil.h"

namespace executor {

struct allocationRecord {
  std::string allocation_id;
  int64_t placement_epoch = 0;
  std::string runtime_name;
  std::string spec_digest;
  std::string observed_state;
  std::string runtime_id;
  std::string last_error;
  int64_t failures = 0;
  base::Time retry_not_before;  // zero time when no retry is pending
};

struct allocationLedger {
  std::map<std::string, allocationRecord> records;  // by allocation id
};

inline constexpr std::string_view kLedgerTempPrefix = ".allocation-ledger-";

std::string encodeAllocationLedger(const allocationLedger& ledger);
// A missing file is an empty ledger; another read error comes back
// unchanged; a decode failure reads "decode allocation ledger: ...".
base::Result<allocationLedger> loadAllocationLedger(const std::string& path);
// Replaces the file whole (0600, directory 0700 when created, flushed).
base::Status saveAllocationLedger(const std::string& path, const allocationLedger& ledger);

}  // namespace executor
