// A stand-in for wg that keeps what each interface holds, so that tests can
// assert the state a run of the agent leaves behind, not only its commands.
// It answers "set" (peer clauses with remove, allowed-ips, endpoint and
// persistent-keepalive), "show IF peers", "show IF dump" and "show all dump".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/proc.h"

namespace networkagent::testing {

class fakeWireGuard {
 public:
  struct peer {
    std::string endpoint;  // as wg prints it; empty for none
    std::vector<std::string> allowedIPs;  // as wg prints them: masked, sorted
    int64_t keepaliveSeconds = 0;
    int64_t handshakeUnixSeconds = 0;
    bool operator==(const peer&) const = default;
  };
  using peerMap = std::map<std::string, peer>;

  void addInterface(const std::string& name) { interfaces_[name]; }
  peerMap& peers(const std::string& name) { return interfaces_.at(name); }
  void setHandshake(const std::string& name, const std::string& key, int64_t unixSeconds) {
    interfaces_[name][key].handshakeUnixSeconds = unixSeconds;
  }

  // The answer to a "wg ..." argument list.
  base::proc::Outcome run(const std::vector<std::string>& argv);

 private:
  base::proc::Outcome set(const std::vector<std::string>& argv);
  base::proc::Outcome show(const std::vector<std::string>& argv) const;

  std::map<std::string, peerMap> interfaces_;
};

// A host name stands for 192.0.2.99, as if wg had resolved it.
std::string printedEndpoint(const std::string& written);

}  // namespace networkagent::testing
