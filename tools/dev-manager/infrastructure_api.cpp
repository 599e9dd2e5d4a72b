/*
 * Routes the agent's requests and decides who may make them. handle() settles unknown paths,
 * enrollment and plain requests to the websocket endpoint first, then authenticates the caller,
 * and only then checks the method and body of the rest. Accepted reports go to the registry and
 * the history, and the two sync endpoints answer with the lists desired for that server. The
 * websocket upgrade takes a separate way in, authorizeControl(), but shares the same
 * authentication.
 */
#include "dev-manager/infrastructure_api.h"

#include "base/json.h"
#include "base/logger.h"
#include "base/strings.h"
#include "dev-manager/network_sync.h"
#include "identity/device.h"

namespace devmanager {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr int64_t kLeaseDurationSeconds = 60;

bool isInfrastructurePath(const httpRequest& request) {
  const auto& s = request.segments;
  // At least four segments are required because handle() reads segments[3] right after this check.
  return s.size() >= 4 && s[0] == "api" && s[1] == "v1" && s[2] == "infrastructure";
}

// The body as a JSON object whose server_id, when present, names the caller.
std::optional<httpReply> checkReport(const httpRequest& request, const serverIdentity& server) {
  auto value = base::json::parse(request.body);
  if (!value) return errorReply(400, "decode request body: " + value.error().message());
  if (!value->is_object()) return errorReply(400, "request body is not a JSON object");
  std::string serverId;
  if (auto read = base::json::readString(value->get_object(), "server_id", serverId); !read) {
    return errorReply(400, read.error().message());
  }
  // An absent or empty server_id passes, since the authenticated header already names the caller;
  // a different one is refused so a report cannot be filed under the wrong server.
  if (!serverId.empty() && serverId != server.id) return errorReply(400, "server_id does not match X-Server-ID");
  return std::nullopt;
}

// listJson is inserted as it stands, so it must already be valid JSON.
std::string desiredAnswer(std::string_view listKey, std::string_view listJson, bool withLease) {
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.field("server_time", base::Time::nowUTC());
  if (withLease) w.field("lease_duration_seconds", kLeaseDurationSeconds);
  w.rawField(listKey, listJson);
  w.endObject();
  return out;
}

}  // namespace

std::variant<httpReply, serverIdentity> infrastructureApi::authenticate(const httpRequest& request) const {
  std::string_view authorization = request.header("Authorization");
  std::string_view serverId = base::trimSpace(request.header("X-Server-ID"));
  // "Bearer " is seven characters, so a header of seven or fewer carries no token. The scheme is
  // compared without regard to case.
  if (authorization.size() <= kBearer.size() || !base::equalFoldASCII(authorization.substr(0, kBearer.size()), kBearer) ||
      serverId.empty()) {
    return errorReply(401, "a bearer token and X-Server-ID are required");
  }
  auto server = parts_.registry.authenticate(serverId, base::trimSpace(authorization.substr(kBearer.size())));
  if (!server) return errorReply(401, "server credentials are not valid");
  if (parts_.requireMtls) {
    // No certificate gives 401, as with missing credentials; a certificate whose key yields
    // another device identity gives 403, even though the token was right.
    if (request.clientPublicKey.empty()) return errorReply(401, "a client certificate is required");
    if (identity::DeviceIdentity(request.clientPublicKey) != server->deviceIdentity) {
      return errorReply(403, "the client certificate belongs to another device");
    }
  }
  return std::move(*server);
}

httpReply infrastructureApi::handle(const httpRequest& request) {
  if (!isInfrastructurePath(request)) return errorReply(404, "not found");
  const std::string& endpoint = request.segments[3];
  bool post = request.method == "POST";
  // Comes before authenticate() because an enrolling device has no token yet.
  if (request.segments.size() == 4 && endpoint == "enroll") {
    if (!post) return errorReply(405, "use POST");
    return parts_.enrollment.enroll(request.body, base::Time::nowUTC());
  }
  // Reports need exactly four segments, so heartbeat/x is a 404. Storage paths are longer, and
  // storage() checks their shape after authentication.
  bool report = request.segments.size() == 4 && (endpoint == "heartbeat" || endpoint == "sync" || endpoint == "network-sync");
  bool storagePath = endpoint == "storage-pools";
  if (request.segments.size() == 4 && endpoint == "connect") {
    return errorReply(426, "the control connection is a websocket: send an upgrade request");
  }
  if (!report && !storagePath) return errorReply(404, "not found");

  auto caller = authenticate(request);
  if (auto* refusal = std::get_if<httpReply>(&caller)) return std::move(*refusal);
  // Refers into caller, which must stay alive until the reply is built.
  const auto& server = std::get<serverIdentity>(caller);
  if (storagePath) {
    if (request.method != "GET") return errorReply(405, "use GET");
    return storage(request);
  }
  if (!post) return errorReply(405, "use POST");
  // Runs before anything is recorded, so a malformed report leaves no trace in the registry or the
  // history.
  if (auto invalid = checkReport(request, server)) return std::move(*invalid);
  if (endpoint == "heartbeat") return heartbeat(server, request);
  if (endpoint == "sync") return allocationSync(server, request);
  return networkSync(server, request);
}

httpReply infrastructureApi::heartbeat(const serverIdentity& server, const httpRequest& request) {
  // One clock reading serves the registry, the history and the answer, so all three agree on the
  // time.
  base::Time now = base::Time::nowUTC();
  parts_.registry.recordHeartbeat(server.id, request.body, now);
  parts_.history.recordHeartbeat(server.id, request.body, now);
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.field("server_time", now);
  w.endObject();
  return jsonReply(200, std::move(out));
}

httpReply infrastructureApi::allocationSync(const serverIdentity& server, const httpRequest& request) {
  parts_.registry.recordAllocationSync(server.id, request.body);
  parts_.history.recordAllocationSync(server.id, request.body);
  // Read after the report is recorded: if this fails the agent gets a 500, but its report has been
  // handed over already.
  auto allocations = parts_.desired.read(server.id, desiredKind::allocations);
  if (!allocations) return errorReply(500, allocations.error().message());
  return jsonReply(200, desiredAnswer("allocations", *allocations, true));
}

httpReply infrastructureApi::networkSync(const serverIdentity& server, const httpRequest& request) {
  httpReply reply = answerNetworkSync(parts_.registry, parts_.desired, server, request);
  // Only a report the Manager accepted counts as observed.
  if (reply.status == 200) parts_.history.recordNetworkSync(server.id, request.body);
  return reply;
}

httpReply infrastructureApi::storage(const httpRequest& request) {
  // storage-pools/<pool>/<manifest | replica-manifest>
  // storage-pools/<pool>/<objects | replica-objects>/<object>/<content | location>
  const auto& s = request.segments;
  base::Time now = base::Time::nowUTC();
  // "/api/v1/infrastructure/storage-pools/p1/manifest" has six segments, with the pool "p1" at 4
  // and the kind at 5. Both manifest names get the same answer.
  if (s.size() == 6 && (s[5] == "manifest" || s[5] == "replica-manifest")) return parts_.pools.manifest(s[4], now);
  // Which route served an object shows in the log: demos and tests tell
  // direct gateway transfers from Manager ones by it.
  if (s.size() == 8 && (s[5] == "objects" || s[5] == "replica-objects") && s[7] == "content") {
    base::log::info("storage object content requested", {{"pool_id", s[4]}, {"object_id", s[6]}, {"route", s[5]}});
    return parts_.pools.content(s[4], s[6]);
  }
  // Only objects have a location; the same request under replica-objects falls through to the 404.
  if (s.size() == 8 && s[5] == "objects" && s[7] == "location") {
    base::log::info("storage object location requested", {{"pool_id", s[4]}, {"object_id", s[6]}});
    return parts_.pools.location(s[4], s[6], now);
  }
  return errorReply(404, "not found");
}

std::variant<httpReply, std::string> infrastructureApi::authorizeControl(const httpRequest& request) {
  // Goes through the same check as the HTTP endpoints, so the certificate rule holds for the
  // control connection too.
  auto caller = authenticate(request);
  if (auto* refusal = std::get_if<httpReply>(&caller)) return std::move(*refusal);
  return std::get<serverIdentity>(caller).id;
}

}  // namespace devmanager
