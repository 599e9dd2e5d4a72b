/*
 * Turns the JSON lists of desired allocations and networks into plain structs. Both decoders hand
 * a per-record reader to one shared walk over the list, which accepts null as empty and stops at
 * the first failure. The readers copy the fields they know and pass wrong types up as errors. A
 * decoder returns either the complete list or an error with its context put in front, never a
 * partial list.
 */
#include "dev-manager/desired_records.h"

#include "base/json.h"
#include "dev-manager/internal/first_failure.h"

namespace devmanager {
namespace {

namespace json = base::json;
using boost::json::object;

// Each object of the JSON list, given to `read`; null counts as empty.
template <typename Read>
base::Status forEachListed(std::string_view listJson, std::string_view what, Read read) {
  auto value = json::parse(listJson);
  if (!value) return base::fail(value.error());
  // Returns before `read` is ever called, so the caller's vector stays empty and counts as
  // success.
  if (value->is_null()) return {};
  if (!value->is_array()) return base::failf("{} is not a JSON list", what);
  for (const auto& item : value->get_array()) {
    // `what` also names the record in this error: "[1]" is refused with a message containing
    // "desired allocation".
    auto record = json::asObject(item, what);
    if (!record) return base::fail(record.error());
    if (auto status = read(**record); !status) return status;
  }
  return {};
}

// The calls in the braces all run, left to right, before firstFailure picks among their results,
// so `a` may be partly filled when an error is returned. The caller drops it in that case.
base::Status readAllocation(const object& item, desiredAllocation& a) {
  auto status = firstFailure({json::readString(item, "id", a.id), json::readString(item, "kind", a.kind),
                              json::readString(item, "desired_state", a.desiredState),
                              json::readInt64(item, "placement_epoch", a.placementEpoch)});
  if (!status) return status;
  auto spec = json::readObject(item, "spec");
  if (!spec) return base::fail(spec.error());
  // A record without a spec is valid and keeps an empty image and runtime name; a "deleted"
  // allocation may look like this.
  if (*spec == nullptr) return {};
  return firstFailure(
      {json::readString(**spec, "image", a.image), json::readString(**spec, "runtime_name", a.runtimeName)});
}

base::Status readPeers(const object& item, std::vector<desiredPeer>& peers) {
  auto list = json::readArray(item, "peers");
  if (!list) return base::fail(list.error());
  // No "peers" key means no peers, not an error.
  if (*list == nullptr) return {};
  for (const auto& entry : **list) {
    auto record = json::asObject(entry, "peer");
    if (!record) return base::fail(record.error());
    // Declared inside the loop so that a key missing from one entry cannot keep the value of the
    // entry before it.
    desiredPeer peer;
    auto status = firstFailure({json::readString(**record, "attachment_id", peer.attachmentId),
                                json::readString(**record, "public_key", peer.publicKey),
                                json::readString(**record, "path", peer.path),
                                json::readString(**record, "endpoint", peer.endpoint)});
    if (!status) return status;
    peers.push_back(std::move(peer));
  }
  return {};
}

base::Status readNetwork(const object& item, desiredNetwork& n) {
  std::string address;
  auto status = firstFailure({json::readString(item, "network_domain_id", n.domainId),
                              json::readInt64(item, "generation", n.generation),
                              json::readString(item, "interface_name", n.interfaceName),
                              json::readString(item, "role", n.role),
                              json::readString(item, "desired_state", n.desiredState),
                              json::readStringList(item, "addresses", n.addresses),
                              json::readString(item, "address", address),
                              json::readStringList(item, "relay_order", n.relayOrder)});
  if (!status) return status;
  if (n.addresses.empty() && !address.empty()) n.addresses.push_back(address);
  return readPeers(item, n.peers);
}

}  // namespace

base::Result<std::vector<desiredAllocation>> decodeDesiredAllocations(std::string_view listJson) {
  std::vector<desiredAllocation> list;
  auto status = forEachListed(listJson, "desired allocation", [&](const object& item) -> base::Status {
    desiredAllocation a;
    if (auto read = readAllocation(item, a); !read) return read;
    // Reached only when the whole record was read, so the list holds no half-filled entries.
    list.push_back(std::move(a));
    return {};
  });
  if (!status) return base::fail(base::Error::wrap("decode desired allocations", status.error()));
  return list;
}

base::Result<std::vector<desiredNetwork>> decodeDesiredNetworks(std::string_view listJson) {
  std::vector<desiredNetwork> list;
  auto status = forEachListed(listJson, "desired network", [&](const object& item) -> base::Status {
    desiredNetwork n;
    if (auto read = readNetwork(item, n); !read) return read;
    list.push_back(std::move(n));
    return {};
  });
  if (!status) return base::fail(base::Error::wrap("decode desired networks", status.error()));
  return list;
}

}  // namespace devmanager
