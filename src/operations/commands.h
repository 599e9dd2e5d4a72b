// Host commands of the server operations: an argument list, a time limit,
// standard output and error together (or apart where an entry asks), and
// the output passed on as text.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "operations/settings.h"

namespace operations {

inline constexpr size_t kCommandOutputCap = 2097152;

struct commandOutput {
  std::string output;
  std::string errorOutput;  // standard error, when captured apart
  base::Status status;
};

// Runs the command under the settings' limit derived from ctx. When the
// limit or the cancellation of ctx ended the run, the status is the
// context's error ("context deadline exceeded"); otherwise the command's own.
commandOutput runServerCommand(const base::ContextPtr& ctx, const operationSettings& settings,
                               std::string_view command, std::vector<std::string> args,
                               base::proc::OutputMode outputMode = base::proc::OutputMode::Combined);

struct inspectionEntry {
  std::string key;
  std::string command;
  std::vector<std::string> args;
  // Apart: the output is standard output alone, and standard error joins
  // the error text of a failed command.
  base::proc::OutputMode outputMode = base::proc::OutputMode::Combined;
};

struct commandReport {
  std::string output;
  std::string error;  // empty when the command succeeded
};

// Keyed by entry, so the encoding has its keys in ascending byte order.
using inspectionResult = std::map<std::string, commandReport>;

// Runs the entries one after another in list order; never fails.
inspectionResult inspectCommands(const base::ContextPtr& ctx, const operationSettings& settings,
                                 std::span<const inspectionEntry> entries);

// {"<key>":{"error":"...","output":"..."},...}
std::string encodeInspection(const inspectionResult& result);

}  // namespace operations
