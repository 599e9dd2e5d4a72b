// The console page of one server: its facts, telemetry plots, allocations,
// networks with their peers' paths, relay failovers, storage and recent
// operations. The data is gathered by consoleApi; rendering is pure.
#pragma once

#include <string>
#include <vector>

#include "base/timeutil.h"
#include "dev-manager/console_index.h"
#include "dev-manager/control_hub.h"
#include "dev-manager/desired_records.h"
#include "dev-manager/server_history.h"
#include "dev-manager/storage_report.h"

namespace devmanager {

inline constexpr size_t kConsoleOperationsShown = 20;

struct serverPageData {
  serverRow row;
  base::Time enrolledAt;
  serverHistoryView history;
  std::vector<desiredAllocation> desiredAllocations;
  std::string desiredAllocationsError;  // the desired file did not read or decode
  std::vector<desiredNetwork> desiredNetworks;
  std::string desiredNetworksError;
  std::vector<operationRecord> operations;  // newest first
  serverStorage storage;
};

// The live part of the page.
std::string renderServerDetail(const serverPageData& data, const base::Time& now);

// The sections, each a <section> of its own.
void appendFactsSection(std::string& out, const serverHistoryView& history);
void appendTelemetrySection(std::string& out, const std::vector<telemetrySample>& samples);
void appendAllocationsSection(std::string& out, const serverPageData& data);
void appendNetworksSection(std::string& out, const serverPageData& data);
void appendFailoversSection(std::string& out, const std::vector<relayFailover>& failovers);
void appendStorageSection(std::string& out, const serverStorage& storage);
void appendOperationsSection(std::string& out, const std::vector<operationRecord>& operations, const base::Time& now);

}  // namespace devmanager
