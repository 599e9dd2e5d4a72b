// The storage server operations of the control channel, bound to the
// agent's settings and to the credentials each control session holds.
#pragma once

#include "agent/config.h"
#include "control/settings.h"

namespace agent {

control::storageOperationHook storageOperationHook(const config& cfg);

}  // namespace agent
