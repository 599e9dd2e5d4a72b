// The WireGuard interface on Linux, driven only through wg, ip, iptables and
// sysctl. Every step is idempotent, so a repeated apply converges in place.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "networkagent/agent.h"
#include "networkagent/keys.h"
#include "networkagent/validation.h"

namespace networkagent {
namespace {

// iptables finds a rule for -C and -D by its whole specification, so this one list serves the
// check, the insert and the delete. Changing any word here would leave rules from earlier applies
// unfound. The listen port is part of the match too: a rule made for 51820 is not found when asked
// with another port.
std::vector<std::string> inputRule(int64_t listenPort, const std::string& interfaceName) {
  return {"-p", "udp", "--dport", std::to_string(listenPort), "-m", "comment", "--comment",
          "ondrel-cluster:" + interfaceName, "-j", "ACCEPT"};
}

// The same interface on both sides lets a relay pass packets from one peer to another, and opens
// no forwarding between the overlay and other interfaces.
std::vector<std::string> forwardRule(const std::string& interfaceName) {
  return {"-i", interfaceName, "-o", interfaceName, "-j", "ACCEPT"};
}

std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Removes the key file on every way out of configureWireGuard.
class keyFileGuard {
 public:
  explicit keyFileGuard(std::string path) : path_(std::move(path)) {}
  // The result of unlink is ignored, as a destructor has no way to report it.
  ~keyFileGuard() { ::unlink(path_.c_str()); }
  // A copy would unlink the same path when it goes, perhaps while the other holder still needs the
  // file.
  keyFileGuard(const keyFileGuard&) = delete;
  keyFileGuard& operator=(const keyFileGuard&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// Works in the order link, key and peers, addresses, MTU and up, firewall. The first failure
// returns and leaves the earlier steps in place for the next apply to build on. Of the record, it
// reads the private key and writes only the device name and the pid.
base::Status Agent::applyNetworkLinux(const base::ContextPtr& ctx, const NetworkDesired& desired, record& r) {
  const std::string& name = desired.interface_name;
  const std::string& ip = cfg_.IPBinary;
  const std::string& iptables = cfg_.IPTablesBinary;
  r.device_name = name;
  r.userspace_pid = 0;

  // An existing link is kept whatever serves it. Any failure of the lookup counts as absent, and
  // then the add reports the real cause.
  if (!command(ctx, ip, {"link", "show", "dev", name})) {
    if (auto added = command(ctx, ip, {"link", "add", "dev", name, "type", "wireguard"}); !added) {
      return base::fail(added.error());
    }
  }
  if (auto configured = configureWireGuard(ctx, name, r.private_key, desired); !configured) return configured;

  auto shown = command(ctx, ip, {"-o", "address", "show", "dev", name});
  if (!shown) return base::fail(shown.error());
  auto wanted = desiredAddresses(desired);
  for (const auto& address : parseInterfaceAddresses(*shown)) {
    if (contains(wanted, address)) continue;
    if (auto removed = command(ctx, ip, {"address", "del", address, "dev", name}); !removed) {
      return base::fail(removed.error());
    }
  }
  // Runs after the deletions because Linux can drop secondary addresses together with their
  // primary; replace puts back a wanted one lost that way and leaves a present one as it is.
  for (const auto& address : wanted) {
    if (auto replaced = command(ctx, ip, {"address", "replace", address, "dev", name}); !replaced) {
      return base::fail(replaced.error());
    }
  }
  if (auto up = command(ctx, ip, {"link", "set", "dev", name, "mtu", std::to_string(desired.mtu), "up"}); !up) {
    return base::fail(up.error());
  }

  auto input = inputRule(desired.listen_port, name);
  // -I would add another copy on each apply, so the rule is looked up first. Position 1 puts it
  // ahead of existing rules that might drop the packet.
  if (!command(ctx, iptables, concat({"-C", "INPUT"}, input))) {
    if (auto inserted = command(ctx, iptables, concat({"-I", "INPUT", "1"}, input)); !inserted) {
      return base::fail(inserted.error());
    }
  }
  auto forward = forwardRule(name);
  // The delete normally fails because the rule is absent, so its result is dropped. ip_forward is
  // not turned off, as it is a host-wide setting.
  if (desired.role != "relay") {
    (void)command(ctx, iptables, concat({"-D", "FORWARD"}, forward));
    return {};
  }
  if (auto forwarding = command(ctx, cfg_.SysctlBinary, {"-w", "net.ipv4.ip_forward=1"}); !forwarding) {
    return base::fail(forwarding.error());
  }
  if (!command(ctx, iptables, concat({"-C", "FORWARD"}, forward))) {
    if (auto inserted = command(ctx, iptables, concat({"-I", "FORWARD", "1"}, forward)); !inserted) {
      return base::fail(inserted.error());
    }
  }
  return {};
}

// wg takes the private key as a file path, which also keeps the key out of the command line. Peers
// no longer desired are removed before the desired ones are set.
base::Status Agent::configureWireGuard(const base::ContextPtr& ctx, const std::string& interfaceName,
                                       const std::string& privateKey, const NetworkDesired& desired) {
  const std::string& wg = cfg_.WireGuardBinary;
  auto written = writePrivateKey(privateKey);
  if (!written) return base::fail(written.error());
  // Holds the file until the function returns, so wg can read it and the early returns below still
  // remove it.
  keyFileGuard keyFile(std::move(*written));
  if (auto set = command(ctx, wg,
                         {"set", interfaceName, "private-key", keyFile.path(), "listen-port",
                          std::to_string(desired.listen_port)});
      !set) {
    return base::fail(set.error());
  }

  auto configured = command(ctx, wg, {"show", interfaceName, "peers"});
  if (!configured) return base::fail(configured.error());
  std::set<std::string> desiredKeys;
  for (const auto& peer : desired.peers) desiredKeys.insert(peer.public_key);
  for (auto key : base::splitFields(*configured)) {
    if (desiredKeys.contains(std::string(key))) continue;
    if (auto removed = command(ctx, wg, {"set", interfaceName, "peer", std::string(key), "remove"}); !removed) {
      return base::fail(removed.error());
    }
  }

  // Read once, so that the choices for all peers rest on the same snapshot.
  auto seen = readPeers(ctx, interfaceName);
  rotator_.forget(desiredKeys);
  for (const auto& peer : desired.peers) {
    if (auto set = setPeer(ctx, interfaceName, desired, peer, seen); !set) return set;
  }
  return {};
}

// Can be repeated: failed rule deletions are ignored and a missing link counts as success. Only a
// bad name or a failed link delete is an error.
base::Status Agent::removeNetworkLinux(const base::ContextPtr& ctx, const std::string& interfaceName,
                                       int64_t listenPort) {
  if (!validInterfaceName(interfaceName)) return base::failf("managed WireGuard interface name is invalid");
  const std::string& iptables = cfg_.IPTablesBinary;
  (void)command(ctx, iptables, concat({"-D", "FORWARD"}, forwardRule(interfaceName)));
  // A port of 0, the default in a ledger record, falls outside the range, so no INPUT rule is
  // sought for it.
  if (listenPort >= 1024 && listenPort <= 65535) {
    (void)command(ctx, iptables, concat({"-D", "INPUT"}, inputRule(listenPort, interfaceName)));
  }
  if (!command(ctx, cfg_.IPBinary, {"link", "show", "dev", interfaceName})) return {};  // already gone
  auto deleted = command(ctx, cfg_.IPBinary, {"link", "delete", "dev", interfaceName});
  if (!deleted) return base::fail(deleted.error());
  return {};
}

// A failed command gives an empty map, which callers cannot tell from an interface without peers.
handshakeMap Agent::latestHandshakes(const base::ContextPtr& ctx, const std::string& interfaceName) {
  auto shown = command(ctx, cfg_.WireGuardBinary, {"show", interfaceName, "latest-handshakes"});
  if (!shown) return {};
  return ParseLatestHandshakes(*shown);
}

std::vector<NetworkPeerEndpointObservation> Agent::peerEndpoints(const base::ContextPtr& ctx,
                                                                 const std::string& interfaceName) {
  auto shown = command(ctx, cfg_.WireGuardBinary, {"show", interfaceName, "endpoints"});
  if (!shown) return {};
  return ParsePeerEndpoints(*shown);
}

// Builds the words for one peer of a wg set command. An empty result means the interface already
// holds these settings, and is possible only with onlyWhenDiffering and a snapshot that has held
// peers.
std::vector<std::string> Agent::peerClause(const NetworkDesired& desired, const NetworkPeerDesired& peer,
                                           const peerSnapshot& seen, bool onlyWhenDiffering) {
  auto handshake = seen.handshakes.find(peer.public_key);
  auto endpoint = seen.endpoints.find(peer.public_key);
  // A peer absent from the snapshot is judged with a zero handshake time and an empty endpoint.
  auto decision = rotator_.decide(handshake == seen.handshakes.end() ? base::Time{} : handshake->second, seen.now,
                                  peer, endpoint == seen.endpoints.end() ? std::string() : endpoint->second);
  auto allowed = adaptiveAllowedIPsAt(desired, peer, decision.direct, decision.keepRoutes);
  int64_t keepalive = peerKeepalive(peer);
  if (onlyWhenDiffering && seen.held) {
    auto held = seen.held->find(peer.public_key);
    // allowed-ips replaces the whole list, so the sets are compared.
    bool holds = held != seen.held->end() && held->second.allowedIPs == routeSet(allowed) &&
                 held->second.keepaliveSeconds == keepalive &&
                 (decision.endpoint.empty() || showsEndpoint(held->second.endpoint, decision.endpoint));
    if (holds) return {};
  }
  std::vector<std::string> clause = {"peer", peer.public_key, "allowed-ips",
                                     fmt::format("{}", fmt::join(allowed, ","))};
  // Without the endpoint word wg keeps the endpoint it has, which is why an empty choice also
  // counts as no difference above.
  if (!decision.endpoint.empty()) {
    clause.push_back("endpoint");
    clause.push_back(decision.endpoint);
  }
  clause.push_back("persistent-keepalive");
  clause.push_back(std::to_string(keepalive));
  return clause;
}

// Passes false, so a full apply writes the peer even when nothing differs.
base::Status Agent::setPeer(const base::ContextPtr& ctx, const std::string& interfaceName,
                            const NetworkDesired& desired, const NetworkPeerDesired& peer, const peerSnapshot& seen) {
  std::vector<std::string> args = {"set", interfaceName};
  auto clause = peerClause(desired, peer, seen, false);
  args.insert(args.end(), clause.begin(), clause.end());
  return setWireGuard(ctx, args);
}

}  // namespace networkagent
