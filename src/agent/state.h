// The agent state file: the device key and identity, and the credentials the
// Manager issued at enrollment.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/timeutil.h"

namespace agent {

struct agentState {
  std::string device_identity;
  std::string device_private_key;
  std::string server_id;
  std::string connection_token;
  std::string manager;
  std::string pool_id;
  std::string device_certificate;
  base::Time device_certificate_expires_at;
};

inline constexpr const char* kStateTempPrefix = ".server-agent-state-";

// A missing file is an empty state; a corrupt one is an error and is never
// overwritten.
base::Result<agentState> loadState(const std::string& path);
base::Status saveState(const std::string& path, const agentState& state);
std::string encodeState(const agentState& state);
base::Result<agentState> decodeState(std::string_view text);

// Renewal is a fresh enrollment; it trusts the expiry the Manager reported.
bool certificateNeedsRenewal(bool requireMTLS, const base::Time& now, const agentState& state);

// Publishes the run loop's current state to the control channel.
class serverAgentStateSource {
 public:
  explicit serverAgentStateSource(agentState state) : state_(std::move(state)) {}
  agentState Load() const {
    std::shared_lock lock(mutex_);
    return state_;
  }
  void Store(agentState state) {
    std::unique_lock lock(mutex_);
    state_ = std::move(state);
  }

 private:
  mutable std::shared_mutex mutex_;
  agentState state_;
};

}  // namespace agent
