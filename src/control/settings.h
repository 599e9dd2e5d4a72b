// What the control channel needs from the agent, as plain values: where the
// Manager is and how to trust it, the credentials of the current agent state,
// and the settings of the server operations it runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "operations/records.h"
#include "operations/settings.h"
#include "rootshell/session.h"

namespace control {

// The part of the agent state one control connection is dialled with.
struct controlCredentials {
  std::string server_id;
  std::string connection_token;
  std::string device_certificate;  // PEM; used under mutual TLS
  std::string device_private_key;  // standard base64 of the 64-byte Ed25519 key
};

// Reads the current agent state; called before each connection attempt.
using credentialsSource = std::function<controlCredentials()>;

// A storage operation with the credentials its control session was dialled with.
using storageOperationHook = std::function<base::Result<operations::ResultValue>(
    const base::ContextPtr& ctx, const controlCredentials& credentials,
    const operations::ServerOperationRequest& request)>;

struct controlTiming {
  base::Duration firstRetryDelay = std::chrono::seconds(1);
  base::Duration maxRetryDelay = std::chrono::seconds(30);
  // A session at least this long resets the retry delay.
  base::Duration stableSession = std::chrono::seconds(60);
  base::Duration keepaliveInterval = std::chrono::seconds(20);
  // Each write, ping (with its pong) and close.
  base::Duration sendLimit = std::chrono::seconds(5);
  // Resolve, connect, TLS handshake and upgrade together.
  base::Duration dialLimit = std::chrono::seconds(30);
};

struct controlSettings {
  std::string managerURL;     // normalised, e.g. "https://manager.example"
  std::string tlsCA;          // extra trusted roots (PEM bundle); blank: none
  std::string tlsServerName;  // name to verify and send as SNI; blank: the URL's host
  bool requireMTLS = false;   // present the device certificate

  // Docker and WireGuard programs, the upgrade and restart hooks.
  operations::operationSettings operations;
  // When set, each session routes storage actions here with its own credentials
  // (in place of operations.storageOperation).
  storageOperationHook storageOperation;

  rootshell::Options shell;
  controlTiming timing;

  // Told when a session is up and when one ends or fails to start; either
  // may be empty.
  std::function<void()> onConnected;
  std::function<void(const base::Error& why)> onDisconnected;
};

}  // namespace control
