/*
 * Turns a GET or HEAD request into an HTML reply put together from the registry, the hub, the
 * desired state and the history. handle() settles the method first, then the path, and hands over
 * to the server list, one server's page or a 404. All of them end in reply(), where the fragment
 * flag decides between a whole page and its live part. Nothing is kept between requests, so a
 * refresh shows what the parts hold at that moment.
 */
#include "dev-manager/console_api.h"

#include "dev-manager/console_html.h"
#include "dev-manager/console_index.h"
#include "dev-manager/console_page.h"
#include "dev-manager/console_server.h"
#include "dev-manager/desired_records.h"

namespace devmanager {
namespace {

// The path / may arrive as no segments at all or as one empty segment; both count as the root.
bool isRoot(const httpRequest& request) {
  return request.segments.empty() || (request.segments.size() == 1 && request.segments[0].empty());
}

httpReply reply(int status, std::string_view title, std::string liveHtml, bool fragment) {
  return fragment ? fragmentReply(status, std::move(liveHtml)) : pageReply(status, title, liveHtml);
}

httpReply notFound(std::string_view what, bool fragment) {
  std::string live = "<h1>Not found</h1>";
  appendNote(live, what, true);
  live += "<p><a href=\"/\">All servers</a></p>";
  return reply(404, "Not found", std::move(live), fragment);
}

serverRow rowOf(const serverView& server, bool connected, const std::optional<serverFacts>& facts) {
  return serverRow{server.identity.id,
                   server.identity.hostname,
                   server.identity.poolId,
                   connected,
                   server.identity.revoked,
                   server.activity.lastHeartbeatAt,
                   server.activity.heartbeats,
                   facts ? facts->agentVersion : std::string()};
}

// Reads a desired list and decodes it; the error text says which failed.
template <typename Record, typename Decode>
void readDesired(const desiredState& desired, std::string_view serverId, desiredKind kind, Decode decode,
                 std::vector<Record>& list, std::string& error) {
  // A failure fills error and leaves the list as it was, so the page can show the message for one
  // list and still render everything else.
  auto text = desired.read(serverId, kind);
  if (!text) {
    error = text.error().message();
    return;
  }
  auto decoded = decode(*text);
  if (!decoded) {
    error = decoded.error().message();
    return;
  }
  list = std::move(*decoded);
}

}  // namespace

// Looks at the first segment alone, so /servers/a/b is claimed here and then answered with a 404
// by handle().
bool consoleApi::serves(const httpRequest& request) {
  return isRoot(request) || (!request.segments.empty() && request.segments[0] == "servers");
}

base::Time consoleApi::now() const { return parts_.clock ? parts_.clock() : base::Time::nowUTC(); }

httpReply consoleApi::handle(const httpRequest& request) {
  bool fragment = request.queryValue("fragment") == "1";
  // Checked before the path, so a POST to an unknown server gets 405, not 404.
  if (request.method != "GET" && request.method != "HEAD") {
    return reply(405, "Read only", "<h1>Read only</h1><p>The console only shows; use GET.</p>", fragment);
  }
  if (isRoot(request)) return serverList(fragment);
  // Needs exactly two segments with a non-empty id: /servers, /servers/ and /servers/a/b fall
  // through to the 404.
  if (request.segments.size() == 2 && request.segments[0] == "servers" && !request.segments[1].empty()) {
    return serverDetail(request.segments[1], fragment);
  }
  return notFound("No console page lives at this address.", fragment);
}

httpReply consoleApi::serverList(bool fragment) {
  std::vector<serverRow> rows;
  for (const auto& server : parts_.registry.list()) {
    const auto& id = server.identity.id;
    rows.push_back(rowOf(server, parts_.hub.connected(id), parts_.history.facts(id)));
  }
  return reply(200, "Servers", renderServerList(rows, now()), fragment);
}

httpReply consoleApi::serverDetail(const std::string& serverId, bool fragment) {
  auto server = parts_.registry.find(serverId);
  if (!server) return notFound("No server has the id " + base::quote(serverId) + ".", fragment);
  serverPageData data;
  data.history = parts_.history.view(serverId);
  std::optional<serverFacts> facts;
  // Taken from the view fetched above, so the row and the rest of the page describe the same
  // report; without a report the agent version stays empty.
  if (data.history.lastReport) facts = data.history.lastReport->facts;
  data.row = rowOf(*server, parts_.hub.connected(serverId), facts);
  data.enrolledAt = server->identity.enrolledAt;
  readDesired(parts_.desired, serverId, desiredKind::allocations, decodeDesiredAllocations, data.desiredAllocations,
              data.desiredAllocationsError);
  readDesired(parts_.desired, serverId, desiredKind::networks, decodeDesiredNetworks, data.desiredNetworks,
              data.desiredNetworksError);
  data.operations = parts_.hub.recentOperations(serverId, kConsoleOperationsShown);
  data.storage = parts_.hub.storage(serverId);
  std::string title = server->identity.hostname.empty() ? serverId : server->identity.hostname;
  return reply(200, title, renderServerDetail(data, now()), fragment);
}

}  // namespace devmanager
