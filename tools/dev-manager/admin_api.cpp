/*
 * Answers admin requests by turning path segments and JSON bodies into calls on the registry, the
 * control hub and the desired state, and their results into JSON replies. A request passes through
 * handle, which finds the server, then serverRoute, which picks the handler by segment count, name
 * and method. Handlers check the input completely before they touch the hub, so a 400 means that
 * nothing was started. The class keeps no state of its own beyond references to those three parts,
 * which must outlive it.
 */
#include "dev-manager/admin_api.h"

#include <algorithm>

#include "base/json.h"
#include "base/logger.h"
#include "dev-manager/network_sync.h"

namespace devmanager {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

constexpr base::Duration kDefaultOperationTimeout = 60s;
// Upper bound for waits that a caller asks for, so that a request cannot hold its handler longer
// than this in a hub wait.
constexpr base::Duration kLongestWait = 10min;
constexpr base::Duration kShellAnswerTimeout = 10s;
// Bound for rows and for columns; the error text in openShell repeats the number, so change both
// together.
constexpr int64_t kTerminalSizeLimit = 500;

std::string okBody() { return "{}"; }

// The body as a JSON object (an empty body counts as {}).
base::Result<boost::json::object> bodyObject(const httpRequest& request) {
  if (request.body.empty()) return boost::json::object();
  auto value = json::parse(request.body);
  if (!value) return base::fail(base::Error::wrap("decode request body", value.error()));
  if (!value->is_object()) return base::failf("request body is not a JSON object");
  return std::move(value->get_object());
}

// A duration text ("5s"); the fallback when absent; capped.
base::Result<base::Duration> durationValue(std::string_view text, base::Duration fallback) {
  if (text.empty()) return fallback;
  auto parsed = base::parseDuration(text);
  if (!parsed) return base::fail(parsed.error());
  // Zero passes and means no waiting; a negative value is refused rather than raised to zero.
  if (*parsed < base::Duration::zero()) return base::failf("duration {} is negative", base::quote(text));
  // A request for 15m becomes 10min without an error. The fallback returned above is not capped.
  return std::min(*parsed, kLongestWait);
}

// Maps a hub error to a status: 504 when the wait ran out, 404 when the hub does not know the
// thing asked for, and 502 for the rest, as the fault then lies behind this API.
httpReply hubFailure(const base::Error& err) {
  if (base::isDeadlineExceeded(err)) return errorReply(504, err.message());
  if (base::isNotFound(err)) return errorReply(404, err.message());
  return errorReply(502, err.message());
}

// A zero time means that the event has not happened, so the key stays in the object with null
// instead of a misleading date.
void writeTimeOrNull(json::Writer& w, std::string_view key, const base::Time& time) {
  w.key(key);
  if (time.isZero()) {
    w.null();
  } else {
    w.time(time);
  }
}

// The shape depends on the shell's state: "error" appears only after a failed open, "exit_code"
// and "reason" only once the shell is closed. Readers must look at "closed" before they trust an
// exit code of 0.
std::string shellBody(std::string_view shellId, const shellState& shell) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("shell_id", shellId);
  w.field("answered", shell.answered);
  if (!shell.openError.empty()) w.field("error", shell.openError);
  w.field("output", shell.output);
  w.field("dropped_bytes", shell.droppedBytes);
  w.field("closed", shell.closed);
  if (shell.closed) {
    w.field("exit_code", shell.exitCode);
    w.field("reason", shell.reason);
  }
  w.endObject();
  return out;
}

}  // namespace

httpReply adminApi::handle(const httpRequest& request) {
  const auto& s = request.segments;
  // The size test comes first because the segments are then indexed.
  // /admin/servers/a1/shells/s7/input, for example, has six segments, with the server id at index
  // 2.
  if (s.size() < 2 || s[0] != "admin" || s[1] != "servers") return errorReply(404, "not found");
  if (s.size() == 2) {
    if (request.method != "GET") return errorReply(405, "use GET");
    return servers();
  }
  // The lookup precedes the routing, so an unknown server gives 404 whatever follows in the path,
  // and the handlers can rely on a registered one.
  auto server = parts_.registry.find(s[2]);
  if (!server) return errorReply(404, "unknown server " + base::quote(s[2]));
  return serverRoute(request, *server);
}

httpReply adminApi::serverRoute(const httpRequest& request, const serverView& server) {
  const auto& s = request.segments;
  if (s.size() < 4) return errorReply(404, "not found");
  const std::string& what = s[3];
  bool get = request.method == "GET";
  bool post = request.method == "POST";
  // The two longer routes are matched by exact length before the four-segment check below, because
  // their handlers index segments 4 and 5 without testing the size again.
  if (what == "desired" && s.size() == 5) return desired(server, request);
  if (what == "shells" && s.size() == 6) return shellRoute(server, request);
  if (s.size() != 4) return errorReply(404, "not found");
  // From here on name and method are tested together, so a known name with the wrong method falls
  // through to the final 404, not a 405.
  if (what == "heartbeat" && get) return heartbeat(server);
  if (what == "observations" && get) return observations(server);
  if (what == "networks" && get) return networkReport(parts_.desired, server);
  if (what == "revoke" && post) return revoke(server);
  if (what == "drop" && post) return drop(server);
  if (what == "operations" && post) return operation(server, request);
  if (what == "shells" && post) return openShell(server, request);
  return errorReply(404, "not found");
}

httpReply adminApi::servers() {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("servers");
  w.beginArray();
  for (const auto& server : parts_.registry.list()) {
    const auto& id = server.identity;
    w.beginObject();
    w.field("id", id.id);
    w.field("device_identity", id.deviceIdentity);
    w.field("pool_id", id.poolId);
    w.field("hostname", id.hostname);
    w.field("enrolled_at", id.enrolledAt);
    w.field("enrollments", id.enrollments);
    w.field("revoked", id.revoked);
    writeTimeOrNull(w, "last_heartbeat_at", server.activity.lastHeartbeatAt);
    w.field("heartbeats", server.activity.heartbeats);
    // Connection state comes from the hub, while the other columns come from the registry entry.
    w.field("connected", parts_.hub.connected(id.id));
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return jsonReply(200, std::move(out));
}

httpReply adminApi::heartbeat(const serverView& server) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("server_id", server.identity.id);
  w.field("heartbeats", server.activity.heartbeats);
  writeTimeOrNull(w, "last_heartbeat_at", server.activity.lastHeartbeatAt);
  w.rawField("last_heartbeat", server.activity.lastHeartbeat);
  w.endObject();
  return jsonReply(200, std::move(out));
}

httpReply adminApi::observations(const serverView& server) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("server_id", server.identity.id);
  w.rawField("allocation_sync", server.activity.lastAllocationSync);
  w.rawField("network_sync", server.activity.lastNetworkSync);
  w.endObject();
  return jsonReply(200, std::move(out));
}

httpReply adminApi::revoke(const serverView& server) {
  // Works on the registry alone and makes no hub call; closing the control connection is the
  // separate drop request.
  if (auto revoked = parts_.registry.revoke(server.identity.id); !revoked) {
    return errorReply(500, revoked.error().message());
  }
  base::log::info("server token revoked", {{"server_id", server.identity.id}});
  return jsonReply(200, okBody());
}

httpReply adminApi::drop(const serverView& server) {
  // A false result means that there was no connection to close, which is reported as a conflict
  // with the server's present state.
  if (!parts_.hub.drop(server.identity.id)) return errorReply(409, "server has no control connection");
  return jsonReply(200, okBody());
}

// Starts an operation on the server and holds the request until its result arrives or the timeout
// ends. Refusal to start gives 409; trouble while waiting goes through hubFailure.
httpReply adminApi::operation(const serverView& server, const httpRequest& request) {
  auto body = bodyObject(request);
  if (!body) return errorReply(400, body.error().message());
  std::string action, payload, timeoutText;
  bool confirmed = false;
  // The four reads have all run by the time the loop looks at the first status; the first failure
  // in this order is the one reported.
  for (auto status : {json::readString(*body, "action", action), json::readRawJSON(*body, "payload", payload),
                      json::readBool(*body, "confirmed", confirmed), json::readString(*body, "timeout", timeoutText)}) {
    if (!status) return errorReply(400, status.error().message());
  }
  if (action.empty()) return errorReply(400, "action is required");
  // An explicit JSON null is treated like an empty payload, so the hub does not receive the text
  // "null".
  if (payload == "null") payload.clear();
  auto timeout = durationValue(timeoutText, kDefaultOperationTimeout);
  if (!timeout) return errorReply(400, timeout.error().message());

  auto id = parts_.hub.startOperation(server.identity.id, action, payload, confirmed);
  if (!id) return errorReply(409, id.error().message());
  // The timeout bounds this wait alone. Nothing here cancels the operation when it expires.
  auto outcome = parts_.hub.awaitOperation(*id, *timeout);
  if (!outcome) return hubFailure(outcome.error());
  // The result is passed on unchanged with 200 even if the operation itself failed; the caller has
  // to read the outcome from the body.
  return jsonReply(200, std::move(outcome->resultJson));
}

httpReply adminApi::openShell(const serverView& server, const httpRequest& request) {
  auto body = bodyObject(request);
  if (!body) return errorReply(400, body.error().message());
  std::string command;
  int64_t rows = 0, cols = 0;
  for (auto status : {json::readString(*body, "command", command), json::readInt64(*body, "rows", rows),
                      json::readInt64(*body, "cols", cols)}) {
    if (!status) return errorReply(400, status.error().message());
  }
  // Must come before the casts below: without it 65537 columns would wrap to 1 in uint16_t. Zero
  // is let through.
  if (rows < 0 || cols < 0 || rows > kTerminalSizeLimit || cols > kTerminalSizeLimit) {
    return errorReply(400, "rows and cols must lie between 0 and 500");
  }
  auto id = parts_.hub.openShell(server.identity.id, command, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
  if (!id) return errorReply(409, id.error().message());
  auto answer = parts_.hub.awaitShellAnswer(server.identity.id, *id, kShellAnswerTimeout);
  if (!answer) return hubFailure(answer.error());
  // A shell that could not be opened gives 502 but keeps the full shell body, including its id and
  // the error text.
  return jsonReply(answer->openError.empty() ? 200 : 502, shellBody(*id, *answer));
}

httpReply adminApi::shellRoute(const serverView& server, const httpRequest& request) {
  const std::string& shellId = request.segments[4];
  const std::string& what = request.segments[5];
  const std::string& serverId = server.identity.id;
  if (what == "output" && request.method == "GET") {
    // Without a wait parameter the output is asked for with a zero wait.
    auto wait = durationValue(request.queryValue("wait"), base::Duration::zero());
    if (!wait) return errorReply(400, wait.error().message());
    auto shell = parts_.hub.shellOutput(serverId, shellId, *wait);
    if (!shell) return hubFailure(shell.error());
    return jsonReply(200, shellBody(shellId, *shell));
  }
  // Output has been dealt with above, and what remains is POST only.
  if (request.method != "POST") return errorReply(404, "not found");
  if (what == "input") {
    auto body = bodyObject(request);
    if (!body) return errorReply(400, body.error().message());
    std::string data;
    if (auto read = json::readString(*body, "data", data); !read) return errorReply(400, read.error().message());
    if (auto sent = parts_.hub.shellInput(serverId, shellId, data); !sent) return hubFailure(sent.error());
    return jsonReply(200, okBody());
  }
  if (what == "close") {
    if (auto sent = parts_.hub.closeShell(serverId, shellId); !sent) return hubFailure(sent.error());
    return jsonReply(200, okBody());
  }
  return errorReply(404, "not found");
}

httpReply adminApi::desired(const serverView& server, const httpRequest& request) {
  const std::string& which = request.segments[4];
  desiredKind kind;
  // The kind is settled before the method, so an unknown name gives 404 even for a method that
  // would otherwise earn a 405.
  if (which == "allocations") {
    kind = desiredKind::allocations;
  } else if (which == "networks") {
    kind = desiredKind::networks;
  } else {
    return errorReply(404, "not found");
  }
  if (request.method == "GET") {
    auto list = parts_.desired.read(server.identity.id, kind);
    if (!list) return errorReply(500, list.error().message());
    return jsonReply(200, std::move(*list));
  }
  if (request.method != "PUT") return errorReply(405, "use GET or PUT");
  // The body goes to the store as received, without bodyObject. The store's InvalidArgument is
  // blamed on the caller with 400, other errors on this side with 500.
  if (auto written = parts_.desired.write(server.identity.id, kind, request.body); !written) {
    return errorReply(written.error().is(base::ErrorKind::InvalidArgument) ? 400 : 500, written.error().message());
  }
  return jsonReply(200, okBody());
}

}  // namespace devmanager
