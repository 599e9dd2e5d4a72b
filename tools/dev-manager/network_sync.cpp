/*
 * Answers a server's network sync and builds the admin report about it. A sync body is checked,
 * stored in the registry as raw text, and answered with the desired networks. The report later
 * parses that stored text again and sets it beside the same desired state. In both replies the
 * desired networks are spliced in as ready JSON, not rebuilt.
 */
#include "dev-manager/network_sync.h"

#include "base/json.h"

namespace devmanager {
namespace {

namespace json = base::json;

// What a Manager insists on: a key map of strings and a list of records
// that each name their domain.
base::Status checkNetworkReport(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return base::fail(value.error());
  auto object = json::asObject(*value, "network sync request");
  if (!object) return base::fail(object.error());
  std::map<std::string, std::string> keys;
  // The keys are read only to check that they are strings; the map is dropped on return, as the
  // registry keeps the raw body.
  if (auto read = json::readStringMap(**object, "public_keys", keys); !read) return read;
  auto observations = json::readArray(**object, "observations");
  if (!observations) return base::fail(observations.error());
  // A null pointer means there is no list to walk, and such a report is accepted.
  if (*observations == nullptr) return {};
  for (const auto& item : **observations) {
    std::string domainId;
    if (!item.is_object()) return base::failf("observations: expected objects");
    if (auto read = json::readString(item.get_object(), "network_domain_id", domainId); !read) return read;
    if (domainId.empty()) return base::failf("observations: network_domain_id is required");
  }
  return {};
}

// Copies one member of the stored report, or writes `empty` when there is no report, no such
// member or a null one: {"public_keys":null} is shown as {}.
void rawMember(json::Writer& w, const boost::json::object* body, std::string_view key, std::string_view empty) {
  const boost::json::value* value = body ? body->if_contains(key) : nullptr;
  if (value == nullptr || value->is_null()) {
    w.rawField(key, empty);
  } else {
    w.key(key);
    json::writeValue(w, *value);
  }
}

}  // namespace

httpReply answerNetworkSync(serverRegistry& registry, const desiredState& desired, const serverIdentity& server,
                            const httpRequest& request) {
  // The check comes before recording, so a refused report neither replaces the last good one nor
  // raises the sync count.
  if (auto checked = checkNetworkReport(request.body); !checked) {
    return errorReply(400, "network sync request: " + checked.error().message());
  }
  registry.recordNetworkSync(server.id, request.body);
  // The sync is already recorded here, so it counts even if this read fails and the server gets a
  // 500.
  auto networks = desired.read(server.id, desiredKind::networks);
  if (!networks) return errorReply(500, networks.error().message());
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("server_time", base::Time::nowUTC());
  w.rawField("networks", *networks);
  w.endObject();
  return jsonReply(200, std::move(out));
}

httpReply networkReport(const desiredState& desired, const serverView& server) {
  auto networks = desired.read(server.identity.id, desiredKind::networks);
  if (!networks) return errorReply(500, networks.error().message());
  const boost::json::object* body = nullptr;
  // Before the first sync the stored text is empty and does not parse, so body stays null and the
  // defaults are shown. body points into last, which must outlive the rawMember calls.
  auto last = json::parse(server.activity.lastNetworkSync);
  if (last && last->is_object()) body = &last->get_object();
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("server_id", server.identity.id);
  w.field("network_syncs", server.activity.networkSyncs);
  rawMember(w, body, "public_keys", "{}");
  rawMember(w, body, "observations", "[]");
  w.rawField("desired", *networks);
  w.field("recent_requests", server.activity.recentRequests);
  w.endObject();
  return jsonReply(200, std::move(out));
}

}  // namespace devmanager
