/*
 * Turns the desired network state and the sync request into JSON text, and the sync response back
 * into structs. Encoding passes one writer down through the helpers, which append to the same
 * output, so each begin call must meet its end call in nesting order. Decoding runs from the
 * response to its networks to their peers, and the first error at any level ends it and is handed
 * up. The two directions share no state, but the key names for networks and peers are spelled out
 * in both and must stay equal.
 */
#include "networkagent/records.h"

#include "base/json.h"

namespace networkagent {
namespace {

namespace json = base::json;

// Go writes a nil slice as null; an empty list here stands for one.
void listOrNull(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  if (list.empty()) {
    w.null();
  } else {
    w.stringList(list);
  }
}

// Leaves out the key as well as the value, unlike listOrNull, which keeps the key. Whoever reads
// the JSON can't tell an empty list from one that was not set.
void listIfAny(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (!list.empty()) w.field(key, list);
}

void textIfAny(json::Writer& w, std::string_view key, const std::string& text) {
  if (!text.empty()) w.field(key, text);
}

// Zero counts as unset and is dropped, while a negative number is still written. A handshake age
// of 0 seconds therefore leaves no handshake_age_seconds key at all.
void numberIfAny(json::Writer& w, std::string_view key, int64_t number) {
  if (number != 0) w.field(key, number);
}

// The helper chosen for a field decides how it looks when empty. A peer with neither allowed IPs
// nor candidates gets "allowed_ips":null but no endpoint_candidates key, so swapping helpers
// changes the output.
void writePeer(json::Writer& w, const NetworkPeerDesired& peer) {
  w.beginObject();
  w.field("attachment_id", peer.attachment_id);
  w.field("public_key", peer.public_key);
  listOrNull(w, "allowed_ips", peer.allowed_ips);
  textIfAny(w, "endpoint", peer.endpoint);
  listIfAny(w, "endpoint_candidates", peer.endpoint_candidates);
  w.field("path", peer.path);
  numberIfAny(w, "persistent_keepalive_seconds", peer.persistent_keepalive_seconds);
  listIfAny(w, "relay_host_routes", peer.relay_host_routes);
  w.endObject();
}

void writeObservation(json::Writer& w, const NetworkObservation& o) {
  w.beginObject();
  w.field("network_domain_id", o.network_domain_id);
  w.field("applied_generation", o.applied_generation);
  w.field("status", o.status);
  textIfAny(w, "last_error", o.last_error);
  // The check comes before the key because a key must be followed by a value. Peer endpoints, peer
  // paths and relay failovers each vanish whole when empty instead of becoming [] or null.
  if (!o.peer_endpoints.empty()) {
    w.key("peer_endpoints");
    w.beginArray();
    for (const auto& e : o.peer_endpoints) {
      w.beginObject();
      w.field("public_key", e.public_key);
      w.field("endpoint", e.endpoint);
      w.endObject();
    }
    w.endArray();
  }
  listIfAny(w, "local_endpoints", o.local_endpoints);
  if (!o.peer_paths.empty()) {
    w.key("peer_paths");
    w.beginArray();
    for (const auto& p : o.peer_paths) {
      w.beginObject();
      w.field("public_key", p.public_key);
      w.field("mode", p.mode);
      textIfAny(w, "endpoint", p.endpoint);
      numberIfAny(w, "handshake_age_seconds", p.handshake_age_seconds);
      numberIfAny(w, "candidates_tried", p.candidates_tried);
      w.endObject();
    }
    w.endArray();
  }
  if (!o.relay_failovers.empty()) {
    w.key("relay_failovers");
    w.beginArray();
    for (const auto& f : o.relay_failovers) {
      w.beginObject();
      // Either relay id may be absent from a failover, whereas the reason and the time are written
      // for each one.
      textIfAny(w, "from_relay_attachment_id", f.from_relay_attachment_id);
      textIfAny(w, "to_relay_attachment_id", f.to_relay_attachment_id);
      w.field("reason", f.reason);
      w.field("at", f.at);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
}

// The statuses are computed before this runs, so it doesn't stop later reads; it only picks the
// earliest failure in list order. With the second and fifth reads failing, the second is returned.
base::Status firstFailure(std::initializer_list<base::Status> reads) {
  for (const auto& read : reads) {
    if (!read) return read;
  }
  return {};
}

base::Result<NetworkPeerDesired> decodePeer(const boost::json::value& value) {
  auto object = json::asObject(value, "network peer");
  if (!object) return base::fail(object.error());
  const auto& o = **object;
  NetworkPeerDesired peer;
  // Braces evaluate their elements left to right, so the reported error is that of the first bad
  // field in this order. Reads after it have still run, but the partly filled peer is dropped.
  auto read = firstFailure({
      json::readString(o, "attachment_id", peer.attachment_id),
      json::readString(o, "public_key", peer.public_key),
      json::readStringList(o, "allowed_ips", peer.allowed_ips),
      json::readString(o, "endpoint", peer.endpoint),
      json::readStringList(o, "endpoint_candidates", peer.endpoint_candidates),
      json::readString(o, "path", peer.path),
      json::readInt64(o, "persistent_keepalive_seconds", peer.persistent_keepalive_seconds),
      json::readStringList(o, "relay_host_routes", peer.relay_host_routes),
  });
  if (!read) return base::fail(read.error());
  return peer;
}

base::Result<NetworkDesired> decodeNetworkDesired(const boost::json::value& value) {
  auto object = json::asObject(value, "network");
  if (!object) return base::fail(object.error());
  const auto& o = **object;
  NetworkDesired d;
  auto read = firstFailure({
      json::readString(o, "network_domain_id", d.network_domain_id),
      json::readInt64(o, "generation", d.generation),
      json::readString(o, "interface_name", d.interface_name),
      json::readString(o, "address", d.address),
      json::readStringList(o, "addresses", d.addresses),
      json::readString(o, "cidr", d.cidr),
      json::readStringList(o, "cidrs", d.cidrs),
      json::readInt64(o, "mtu", d.mtu),
      json::readInt64(o, "listen_port", d.listen_port),
      json::readString(o, "role", d.role),
      json::readString(o, "desired_state", d.desired_state),
      json::readString(o, "primary_relay_attachment_id", d.primary_relay_attachment_id),
      json::readStringList(o, "relay_order", d.relay_order),
  });
  if (!read) return base::fail(read.error());
  auto peers = json::readArray(o, "peers");
  if (!peers) return base::fail(peers.error());
  // A successful read may still yield a null pointer, which must not be dereferenced; the network
  // then simply has no peers.
  if (*peers != nullptr) {
    d.peers.reserve((*peers)->size());
    for (const auto& item : **peers) {
      auto peer = decodePeer(item);
      if (!peer) return base::fail(peer.error());
      d.peers.push_back(std::move(*peer));
    }
  }
  return d;
}

}  // namespace

std::vector<std::string> desiredCIDRs(const NetworkDesired& desired) {
  if (!desired.cidrs.empty()) return desired.cidrs;
  if (!desired.cidr.empty()) return {desired.cidr};
  return {};
}

std::vector<std::string> desiredAddresses(const NetworkDesired& desired) {
  if (!desired.addresses.empty()) return desired.addresses;
  if (!desired.address.empty()) return {desired.address};
  return {};
}

// Both the single and the list forms of address and CIDR are written as they stand, without the
// fallback of desiredCIDRs and desiredAddresses. Peers keep their vector order, so reordering them
// changes the text.
std::string encodeNetworkDesired(const NetworkDesired& d) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("network_domain_id", d.network_domain_id);
  w.field("generation", d.generation);
  w.field("interface_name", d.interface_name);
  w.field("address", d.address);
  listOrNull(w, "addresses", d.addresses);
  w.field("cidr", d.cidr);
  listOrNull(w, "cidrs", d.cidrs);
  w.field("mtu", d.mtu);
  w.field("listen_port", d.listen_port);
  w.field("role", d.role);
  w.field("desired_state", d.desired_state);
  textIfAny(w, "primary_relay_attachment_id", d.primary_relay_attachment_id);
  listIfAny(w, "relay_order", d.relay_order);
  w.key("peers");
  if (d.peers.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& peer : d.peers) writePeer(w, peer);
    w.endArray();
  }
  w.endObject();
  return out;
}

std::string encodeSyncRequest(const ServerNetworkSyncRequest& request) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("server_id", request.server_id);
  if (!request.public_keys.empty()) w.field("public_keys", request.public_keys);
  if (!request.observations.empty()) {
    w.key("observations");
    w.beginArray();
    for (const auto& observation : request.observations) writeObservation(w, observation);
    w.endArray();
  }
  w.endObject();
  return out;
}

// All or nothing: one network or peer that fails to decode fails the whole response, and the
// networks decoded before it are discarded.
base::Result<std::vector<NetworkDesired>> decodeSyncResponse(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return base::fail(value.error());
  // The object and the array below are reached through pointers into the parsed value, so that
  // value has to stay alive until the loop is done.
  auto object = json::asObject(*value, "network sync response");
  if (!object) return base::fail(object.error());
  auto networks = json::readArray(**object, "networks");
  if (!networks) return base::fail(networks.error());
  std::vector<NetworkDesired> list;
  // No array counts as success with an empty list, so a caller can't tell it from an array without
  // elements.
  if (*networks == nullptr) return list;
  list.reserve((*networks)->size());
  for (const auto& item : **networks) {
    auto desired = decodeNetworkDesired(item);
    if (!desired) return base::fail(desired.error());
    list.push_back(std::move(*desired));
  }
  return list;
}

}  // namespace networkagent
