// What the server operations need from the rest of the agent: the host
// programs to run, and hooks for the actions other parts of the agent own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/proc.h"
#include "base/timeutil.h"
#include "operations/records.h"

namespace operations {

// An action's result as compact JSON text; empty when the action returned none.
using ResultValue = std::optional<std::string>;

// "storage.mount", "storage.unmount" and "storage.sync": the hook decides
// about confirmation itself.
using StorageOperationHook =
    std::function<base::Result<ResultValue>(const base::ContextPtr& ctx, const ServerOperationRequest& request)>;
// "agent.upgrade": returns the text that becomes the result.
using UpgradeHook =
    std::function<base::Result<std::string>(const base::ContextPtr& ctx, const ServerOperationRequest& request)>;
// Replaces the running process with the upgraded program; returns only on failure.
using RestartHook = std::function<base::Status()>;
// Sends one encoded control message (the control writer).
using SendFunction = std::function<base::Status(const base::ContextPtr& ctx, std::string message)>;
using LookPathFunction = std::function<base::Result<std::string>(std::string_view name)>;

inline constexpr base::Duration kDefaultCommandTimeLimit = std::chrono::seconds(30);

struct operationSettings {
  std::string dockerBinary;
  std::string wireGuardBinary;

  StorageOperationHook storageOperation;  // unset: storage actions fail
  UpgradeHook upgradeAgent;               // unset: "agent.upgrade" fails
  RestartHook restartAgent;               // unset: nothing happens after an upgrade

  // Seams for tests: the host-program runner (null: the real one), the
  // limit of every command, and the search-path lookup (null: $PATH).
  std::shared_ptr<base::proc::Runner> runner;
  base::Duration commandTimeLimit = kDefaultCommandTimeLimit;
  LookPathFunction lookPath;
};

}  // namespace operations
