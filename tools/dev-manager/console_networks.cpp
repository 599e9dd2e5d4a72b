// The networks and relay failover sections of the server page: each desired
// network with its peers and the path the agent observed to each of them.
#include <set>

#include "dev-manager/console_format.h"
#include "dev-manager/console_html.h"
#include "dev-manager/console_server.h"
#include "dev-manager/html_escape.h"

namespace devmanager {
namespace {

// Joins what is desired for a server with what its agent observed. Desired networks come first,
// each looked up among the observations by domain ID and its peers by public key; observed
// networks that matched no desired one follow. Missing observations are passed along as null
// pointers and end up as "not reported" badges, so the tables keep their shape. Relay failovers
// are a separate table built from their own event list. The constant below is how many bytes of a
// public key are displayed.
constexpr size_t kShortKey = 12;

// Null covers two cases, no sync at all and a sync without this network. Otherwise the pointer
// refers into the caller's vector, so it is valid only while that vector is unchanged.
const networkObservation* observationOf(const std::optional<std::vector<networkObservation>>& observed,
                                        std::string_view domainId) {
  if (!observed) return nullptr;
  for (const auto& n : *observed) {
    if (n.domainId == domainId) return &n;
  }
  return nullptr;
}

const peerPathObservation* pathOf(const networkObservation* network, std::string_view publicKey) {
  // Accepting null lets callers pass on the result of observationOf unchecked; an unreported
  // network then gives unreported paths.
  if (network == nullptr) return nullptr;
  for (const auto& p : network->peerPaths) {
    if (p.publicKey == publicKey) return &p;
  }
  return nullptr;
}

std::string shortKey(std::string_view key) {
  // A key of exactly 12 bytes stays whole; from 13 on, the first 12 are followed by an ellipsis.
  // This is for display, and lookups use the full key.
  return key.size() > kShortKey ? std::string(key.substr(0, kShortKey)) + "…" : std::string(key);
}

// Writes three cells on both branches, because the rows of two different tables rely on it to line
// up with their last three headers.
void appendPathCells(std::string& out, const peerPathObservation* path) {
  if (path == nullptr) {
    appendMarkupCell(out, badge("not reported", tone::plain));
    appendCell(out, "");
    appendCell(out, "");
    return;
  }
  appendMarkupCell(out, badge(path->mode, stateTone(path->mode)));
  appendCell(out, path->endpoint, "mono");
  // Zero or a negative age leaves the cell blank, so it does not read as a handshake that has just
  // happened.
  appendCell(out, path->handshakeAgeSeconds > 0 ? formatSeconds(path->handshakeAgeSeconds) : "");
}

// Either pointer may be null: desired is null for a network that is only observed, and observed is
// null when the agent has not reported the network.
void appendNetworkStatus(std::string& out, const desiredNetwork* desired, const networkObservation* observed) {
  out += "<div class=\"summary\">";
  if (desired != nullptr) {
    out += "<span>interface <span class=\"mono\">" + htmlEscape(desired->interfaceName) + "</span></span>";
    out += "<span>role " + htmlEscape(desired->role) + "</span>";
    out += "<span>desired " + htmlEscape(desired->desiredState) + " at generation " +
           htmlEscape(std::to_string(desired->generation)) + "</span>";
    if (!desired->addresses.empty()) {
      std::string addresses;
      for (const auto& a : desired->addresses) addresses += (addresses.empty() ? "" : ", ") + a;
      out += "<span>addresses <span class=\"mono\">" + htmlEscape(addresses) + "</span></span>";
    }
    if (!desired->relayOrder.empty()) {
      std::string order;
      // The order of the list is kept, so relays "a" then "b" read "a → b".
      for (const auto& r : desired->relayOrder) order += (order.empty() ? "" : " → ") + r;
      out += "<span>relay order " + htmlEscape(order) + "</span>";
    }
  }
  if (observed == nullptr) {
    out += badge("not reported", tone::plain);
  } else {
    out += badge(observed->status, stateTone(observed->status));
    // Shown beside the desired generation, so a reader can see whether the agent has caught up:
    // desired 7 with applied 6 means it is one behind.
    out += "<span>applied generation " + htmlEscape(std::to_string(observed->appliedGeneration)) + "</span>";
  }
  out += "</div>";
  // Comes after the summary div is closed, so the error gets its own paragraph below it.
  if (observed != nullptr && !observed->lastError.empty()) appendNote(out, observed->lastError, true);
}

void appendDesiredNetwork(std::string& out, const desiredNetwork& desired, const networkObservation* observed) {
  out += "<h3 class=\"network\">";
  appendHtmlEscaped(out, desired.domainId);
  out += "</h3>";
  appendNetworkStatus(out, &desired, observed);
  if (desired.peers.empty()) {
    appendNote(out, "No peers.");
    return;
  }
  out += "<div class=\"scroll\"><table>";
  appendHeaderRow(out, {"Peer attachment", "Public key", "Desired path", "Observed path", "Endpoint", "Handshake age"});
  out += "<tbody>";
  for (const auto& peer : desired.peers) {
    out += "<tr class=\"peer\">";
    appendCell(out, peer.attachmentId, "mono");
    appendCell(out, shortKey(peer.publicKey), "mono");
    // An empty path in the desired state is displayed as "adaptive".
    appendCell(out, peer.path.empty() ? "adaptive" : peer.path);
    appendPathCells(out, pathOf(observed, peer.publicKey));
    out += "</tr>";
  }
  out += "</tbody></table></div>";
}

// A network the agent still reports that is no longer desired.
void appendObservedOnlyNetwork(std::string& out, const networkObservation& observed) {
  out += "<h3 class=\"network\">";
  appendHtmlEscaped(out, observed.domainId);
  out += " <span class=\"muted\">(not desired)</span></h3>";
  appendNetworkStatus(out, nullptr, &observed);
  // No table and no note in this case; the status line above stands alone.
  if (observed.peerPaths.empty()) return;
  out += "<div class=\"scroll\"><table>";
  appendHeaderRow(out, {"Public key", "Observed path", "Endpoint", "Handshake age"});
  out += "<tbody>";
  for (const auto& path : observed.peerPaths) {
    out += "<tr class=\"peer\">";
    appendCell(out, shortKey(path.publicKey), "mono");
    appendPathCells(out, &path);
    out += "</tr>";
  }
  out += "</tbody></table></div>";
}

}  // namespace

void appendNetworksSection(std::string& out, const serverPageData& data) {
  openSection(out, "Networks", "networks");
  const auto& observed = data.history.networks;
  // The errors and the missing-sync note are independent of each other and do not end the section:
  // whatever data is held is still listed below them.
  if (!data.desiredNetworksError.empty()) appendNote(out, data.desiredNetworksError, true);
  if (!data.history.networkError.empty()) {
    appendNote(out, "The latest network sync did not decode: " + data.history.networkError, true);
  }
  if (!observed) appendNote(out, "No network sync from this server yet (agents sync networks with --network-agent).");
  // Collects the desired IDs while rendering, so the second loop can skip networks that were
  // already shown together with their observation.
  std::set<std::string, std::less<>> desiredIds;
  for (const auto& n : data.desiredNetworks) {
    desiredIds.insert(n.domainId);
    appendDesiredNetwork(out, n, observationOf(observed, n.domainId));
  }
  if (observed) {
    for (const auto& n : *observed) {
      if (!desiredIds.contains(n.domainId)) appendObservedOnlyNetwork(out, n);
    }
  }
  // Holds only when neither loop above had anything to list.
  if (data.desiredNetworks.empty() && (!observed || observed->empty())) {
    appendNote(out, "No network is desired for this server.");
  }
  out += "</section>";
}

void appendFailoversSection(std::string& out, const std::vector<relayFailover>& failovers) {
  openSection(out, "Relay failovers", "failovers");
  if (failovers.empty()) {
    appendNote(out, "No relay failover reported since the dev Manager started.");
    out += "</section>";
    return;
  }
  out += "<div class=\"scroll\"><table>";
  appendHeaderRow(out, {"When", "Network", "From relay", "To relay", "Reason"});
  out += "<tbody>";
  // Walks the list backwards, so the event added last is at the top.
  for (auto event = failovers.rbegin(); event != failovers.rend(); ++event) {
    out += "<tr class=\"failover\">";
    appendCell(out, formatClockTime(event->at));
    appendCell(out, event->domainId, "mono");
    appendCell(out, event->fromRelay, "mono");
    appendCell(out, event->toRelay, "mono");
    // The tone depends on this one reason; any other reason is shown as good.
    appendMarkupCell(out, badge(event->reason, event->reason == "primary_unhealthy" ? tone::warn : tone::good));
    out += "</tr>";
  }
  out += "</tbody></table></div></section>";
}

}  // namespace devmanager
