// The resolved settings of the agent, built once at start-up and passed by
// value to every duty.
#pragma once

#include <string>
#include <vector>

#include "agent/version.h"
#include "base/timeutil.h"

namespace agent {

inline constexpr const char* kAgentVersion = kProjectVersion;

// The initialisers here are not the agent's defaults, which come from registerFlags: StorageNode
// is false in a bare config but true after parsing an empty command line, and Heartbeat goes from
// zero to 60s.
struct config {
  std::string Manager;
  std::string PoolID;
  std::string Token;
  std::string StatePath;
  std::string Hostname;
  base::Duration Heartbeat{};
  std::string TLSCA;
  std::string TLSServerName;
  bool RequireMTLS = false;
  bool AllowNonRoot = false;
  std::string DockerBinary;
  // In the order given, each still an unsplit key=value string.
  std::vector<std::string> Labels;
  std::string LabelsFile;
  bool Executor = false;
  std::string AllocationStatePath;
  bool NetworkAgent = false;
  std::string NetworkStatePath;
  base::Duration NetworkPathInterval{};
  std::string StorageStatePath;
  bool StorageNode = false;
  std::string StorageNodeRoot;
  std::string StorageListen;
  // After resolveStartup this comes from the flag, the variable or the key file, and may be blank.
  // parseAgentFlags fills it from the flag alone.
  std::string StorageGatewayKey;
  std::string StorageGatewayKeyFile;
  std::string ArtifactKey;
  std::string WireGuardBinary;
  std::string WireGuardGoBinary;
  std::string IPBinary;
  std::string IfconfigBinary;
  std::string RouteBinary;
  std::string WireGuardRuntimeDir;
  std::string IPTablesBinary;
  std::string SysctlBinary;
  std::string StatusPath;

  // Compares every member, so a new field is included without further work.
  friend bool operator==(const config&, const config&) = default;
};

}  // namespace agent
