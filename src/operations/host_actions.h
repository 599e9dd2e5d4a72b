// Host inspections and the power actions of the server operations.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "operations/settings.h"

namespace operations {

enum class inspection { Disk, System, Network };

// The inspection object of "disk.inspect", "system.inspect" or "network.inspect".
std::string inspectHost(const base::ContextPtr& ctx, const operationSettings& settings, inspection which);

enum class powerAction { Reboot, Shutdown };

// Through systemctl when it is on the search path, else through "reboot" or
// "shutdown -h now". The caller has checked the confirmation.
// {"accepted":true,"command":"/usr/bin/systemctl"}
base::Result<ResultValue> changePowerState(const base::ContextPtr& ctx, const operationSettings& settings,
                                           powerAction action);

}  // namespace operations
