#include "networkagent/agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/logger.h"
#include "base/strings.h"
#include "networkagent/keys.h"
#include "networkagent/local_endpoints.h"
#include "networkagent/validation.h"

namespace networkagent {
namespace {

constexpr std::string_view kReady = "ready";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kDeleted = "deleted";

// A name the validation refuses never enters the record: observations look
// up the recorded interface, which may be an operator's own.
void adoptInterfaceName(record& r, const NetworkDesired& desired) {
  if (validInterfaceName(desired.interface_name)) r.interface_name = desired.interface_name;
}

record freshRecord(const NetworkDesired& desired, keyPair keys) {
  record r;
  r.network_domain_id = desired.network_domain_id;
  adoptInterfaceName(r, desired);
  r.private_key = std::move(keys.privateKey);
  r.public_key = std::move(keys.publicKey);
  return r;
}

void markSucceeded(record& r, const NetworkDesired& desired, const std::string& digest, std::string_view status) {
  adoptInterfaceName(r, desired);
  r.applied_generation = desired.generation;
  r.status = status;
  r.last_error.clear();
  r.desired_digest = digest;
}

void markFailed(record& r, const base::Error& err) {
  r.status = kFailed;
  r.last_error = err.message();
}

// The interface to look at for a record: only a name this agent would
// manage, so a ledger edited by hand cannot point it at another interface.
std::string observedInterface(const record& r) {
  const std::string& device = r.device_name.empty() ? r.interface_name : r.device_name;
  return validInterfaceName(device) ? device : std::string();
}

// What the reading shows of the interface: unreadable and absent alike show no peer.
const shownInterface& shownOrNone(const interfacesReading& reading, const std::string& interfaceName) {
  static const shownInterface none;
  if (!reading.interfaces) return none;
  auto found = reading.interfaces->find(interfaceName);
  return found == reading.interfaces->end() ? none : found->second;
}

}  // namespace

Agent::Agent(Config cfg, recordMap records, hostSeams seams)
    : cfg_(std::move(cfg)),
      ledger_(std::move(records)),
      rotator_(seams.timing),
      relays_(seams.timing.relayHoldDown),
      seams_(std::move(seams)) {
  if (!seams_.runner) seams_.runner = std::make_shared<base::proc::HostRunner>();
  if (!seams_.listInterfaces) seams_.listInterfaces = hoststats::listKernelInterfaces;
}

base::Result<std::unique_ptr<Agent>> New(Config cfg, hostSeams seams) {
  cfg = normalizeConfig(std::move(cfg));
  if (auto tools = requireTools(cfg); !tools) return base::fail(tools.error());
  auto records = loadLedger(cfg.StatePath);
  if (!records) return base::fail(records.error());
  return std::make_unique<Agent>(std::move(cfg), std::move(*records), std::move(seams));
}

base::Time Agent::now() const { return seams_.now ? seams_.now() : base::Time::nowUTC(); }

base::Status Agent::saveLedgerNow() const { return saveLedger(cfg_.StatePath, ledger_.snapshot()); }

std::map<std::string, std::string> Agent::PublicKeys() const {
  std::map<std::string, std::string> keys;
  for (const auto& [domainId, r] : ledger_.snapshot()) {
    if (r.status != kDeleted && !r.public_key.empty()) keys[domainId] = r.public_key;
  }
  return keys;
}

std::vector<NetworkObservation> Agent::ObservationsWithContext(const base::ContextPtr& ctx) {
  std::vector<NetworkObservation> observations;
  // One reading of WireGuard serves every record, taken at the first that needs it.
  interfacesReading reading;
  // The map is ordered by domain id, so the list is too.
  for (const auto& [domainId, r] : ledger_.snapshot()) {
    NetworkObservation o;
    o.network_domain_id = domainId;
    o.applied_generation = r.applied_generation;
    o.status = r.status;
    o.last_error = r.last_error;
    if (r.status == kReady || r.status == kFailed) {
      if (std::string device = observedInterface(r); !device.empty()) {
        std::optional<shownInterface> userspace;
        if (userspaceSocket(device)) {
          userspace = readInterface(ctx, device);
        } else if (!reading.taken) {
          takeReading(ctx, reading);
        }
        const shownInterface& peers = userspace ? *userspace : shownOrNone(reading, device);
        // One reading serves both lists, so they agree.
        o.peer_endpoints = endpointsOf(peers);
        o.peer_paths = peerPathsFrom(handshakesOf(peers), o.peer_endpoints, now());
      }
      for (auto& event : relays_.drainEventsByDomain(domainId)) {
        o.relay_failovers.push_back(
            {std::move(event.FromID), std::move(event.ToID), std::move(event.Reason), event.At});
      }
      o.local_endpoints = LocalEndpointCandidates(r.listen_port, r.overlay_cidrs, seams_.listInterfaces);
    }
    observations.push_back(std::move(o));
  }
  return observations;
}

base::Status Agent::Reconcile(const base::ContextPtr& ctx, const std::vector<NetworkDesired>& desired) {
  std::vector<std::string> desiredIds;
  desiredIds.reserve(desired.size());
  for (const auto& network : desired) desiredIds.push_back(network.network_domain_id);
  // Unchanged networks in a row share one reading of WireGuard.
  interfacesReading reading;
  for (const auto& network : desired) {
    // A stopping agent leaves the remaining networks as they are.
    if (ctx->done()) return base::fail(ctx->errOrCancelled());
    if (auto done = reconcileOne(ctx, network, reading); !done) return done;
  }
  ledger_.pruneDeleted(desiredIds);
  std::set<std::string> adapted;
  for (const auto& network : desired) {
    if (network.desired_state == "present" && hasAdaptivePaths(network)) adapted.insert(network.network_domain_id);
  }
  keepPathViews(adapted);
  return saveLedgerNow();
}

base::Status Agent::reconcileOne(const base::ContextPtr& ctx, const NetworkDesired& desired,
                                 interfacesReading& reading) {
  if (base::hasControlCharacter(desired.network_domain_id)) {
    // The id keys the ledger and comes back in every listing of it.
    base::log::warn("network desired state refused", {{"err", "network desired-state identity is invalid"}});
    return {};
  }
  auto existing = ledger_.find(desired.network_domain_id);
  record r;
  if (!existing || existing->private_key.empty() || existing->public_key.empty()) {
    auto keys = NewKeyPair();
    if (!keys) return base::fail(base::Error::wrap("generate WireGuard key pair", keys.error()));
    r = freshRecord(desired, std::move(*keys));
  } else {
    r = std::move(*existing);
  }
  if (desired.generation < r.applied_generation) return {};  // stale desired state

  auto digest = desiredDigest(desired);
  if (!digest) return base::fail(digest.error());
  {
    auto held = holdInterfaces(r, desired);
    // Counted as a change whatever it does: a path pass that read before
    // then reads again.
    for (auto& hold : held) hold.changed();
    convergeRecord(ctx, desired, *digest, r, reading);
    // A step cut short by a stop says nothing about the network: a removal
    // whose "ip link show" was killed would read as already gone.
    if (ctx->done()) return base::fail(ctx->errOrCancelled());
    // Only now: retiring a renamed interface removes its rule by the port it had.
    r.listen_port = desired.listen_port;
    r.overlay_cidrs = desiredCIDRs(desired);
    // Stored under the lock, so a path pass that waited sees the outcome.
    ledger_.store(r);
  }
  return saveLedgerNow();
}

std::vector<interfaceHold> Agent::holdInterfaces(const record& r, const NetworkDesired& desired) {
  // Ordered, so that two holders of the same pair never wait on each other.
  std::set<std::string> names = {deviceName(r, desired), desired.interface_name};
  std::vector<interfaceHold> held;
  for (const auto& name : names) held.push_back(interfaces_.hold(name));
  return held;
}

void Agent::convergeRecord(const base::ContextPtr& ctx, const NetworkDesired& desired, const std::string& digest,
                           record& r, interfacesReading& reading) {
  bool unchanged = desired.desired_state == "present" && r.status == kReady &&
                   r.applied_generation == desired.generation && r.desired_digest == digest;
  if (unchanged) {
    if (!hasAdaptivePaths(desired)) return;
    std::string device = deviceName(r, desired);
    if (!reading.taken && !userspaceSocket(device)) takeReading(ctx, reading);
    auto seen = snapshotFor(ctx, reading, device);
    notePathView(desired.network_domain_id, device, seen);
    if (auto adapted = adaptPeerPaths(ctx, device, desired, seen, nullptr); !adapted) {
      markFailed(r, adapted.error());
    }
    return;
  }
  // The next adaptive pass reads afresh: this step took its time.
  reading = {};
  if (desired.desired_state == kDeleted) {
    if (auto removed = removeNetwork(ctx, r, desired); removed) {
      markSucceeded(r, desired, digest, kDeleted);
      r.device_name.clear();
      r.userspace_pid = 0;
    } else {
      markFailed(r, removed.error());
    }
  } else if (auto applied = applyNetwork(ctx, desired, r); applied) {
    markSucceeded(r, desired, digest, kReady);
  } else {
    markFailed(r, applied.error());
  }
}

base::Status Agent::applyNetwork(const base::ContextPtr& ctx, const NetworkDesired& desired, record& r) {
  if (auto valid = ValidateDesired(desired); !valid) return valid;
  if (auto retired = retireRecordedDevice(ctx, desired, r); !retired) return retired;
  return applyNetworkLinux(ctx, desired, r);
}

base::Status Agent::retireRecordedDevice(const base::ContextPtr& ctx, const NetworkDesired& desired, record& r) {
  if (base::isBlank(r.device_name) || r.device_name == desired.interface_name) return {};
  // The old interface holds the listen port the new one needs, and once the
  // record names the new one nothing would ever remove the old.
  if (auto removed = removeNetworkLinux(ctx, r.device_name, r.listen_port); !removed) {
    return base::fail(base::Error::wrap(fmt::format("remove old interface {}", r.device_name), removed.error()));
  }
  r.device_name.clear();
  return {};
}

base::Status Agent::removeNetwork(const base::ContextPtr& ctx, const record& r, const NetworkDesired& desired) {
  return removeNetworkLinux(ctx, deviceName(r, desired), desired.listen_port);
}

base::Result<std::string> desiredDigest(const NetworkDesired& desired) {
  return base::crypto::hexEncode(base::crypto::sha256(encodeNetworkDesired(desired)));
}

std::string deviceName(const record& r, const NetworkDesired& desired) {
  return base::isBlank(r.device_name) ? desired.interface_name : r.device_name;
}

bool hasAdaptivePaths(const NetworkDesired& desired) {
  if (desired.primary_relay_attachment_id.empty()) return false;
  if (desired.relay_order.size() > 1) return true;
  return std::any_of(desired.peers.begin(), desired.peers.end(), [](const auto& p) { return p.path == "direct"; });
}

}  // namespace networkagent
