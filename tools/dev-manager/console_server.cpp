/*
 * Assembles the detail view of one server: a heading with its identity and connection state, then
 * the sections in a fixed order, each appended to the same string by its own function. The result
 * is the live part without the page frame. One time value is used for the heartbeat age, running
 * operations and the closing note, so they describe the same moment.
 */
#include "dev-manager/console_server.h"

#include "dev-manager/console_format.h"
#include "dev-manager/console_html.h"
#include "dev-manager/html_escape.h"

namespace devmanager {
namespace {

// The label is escaped but the markup is not, which is why the plain values passed below go
// through htmlEscape first.
void appendSummaryItem(std::string& out, std::string_view label, std::string_view markup) {
  out += "<span>";
  appendHtmlEscaped(out, label);
  out += " ";
  out += markup;
  out += "</span>";
}

void appendHeading(std::string& out, const serverPageData& data, const base::Time& now) {
  const serverRow& row = data.row;
  out += "<h1 class=\"hostname\">";
  appendHtmlEscaped(out, row.hostname.empty() ? row.id : row.hostname);
  out += "</h1><div class=\"summary\">";
  appendSummaryItem(out, "server", "<span class=\"mono\">" + htmlEscape(row.id) + "</span>");
  appendSummaryItem(out, "pool", htmlEscape(row.poolId));
  // Badges are appended directly, as they need no label.
  out += row.connected ? badge("connected", tone::good) : badge("not connected", tone::bad);
  if (row.revoked) out += badge("token revoked", tone::bad);
  appendSummaryItem(out, "enrolled", htmlEscape(formatClockTime(data.enrolledAt)));
  // Shows the absolute time with the age in brackets; both parts read "never" when the heartbeat
  // time is zero.
  appendSummaryItem(out, "last heartbeat",
                    htmlEscape(formatClockTime(row.lastHeartbeatAt) + " (" + formatAge(row.lastHeartbeatAt, now) + ")"));
  appendSummaryItem(out, "heartbeats", htmlEscape(std::to_string(row.heartbeats)));
  appendSummaryItem(out, "agent", htmlEscape(row.agentVersion.empty() ? "unknown" : row.agentVersion));
  out += "</div>";
}

}  // namespace

std::string renderServerDetail(const serverPageData& data, const base::Time& now) {
  std::string out;
  // The heading closes its own elements and the sections close theirs, so the calls below can be
  // reordered without breaking the markup.
  appendHeading(out, data, now);
  appendFactsSection(out, data.history);
  appendTelemetrySection(out, data.history.samples);
  appendAllocationsSection(out, data);
  appendNetworksSection(out, data);
  appendFailoversSection(out, data.history.failovers);
  appendStorageSection(out, data.storage);
  appendOperationsSection(out, data.operations, now);
  appendNote(out, "As of " + formatClockTime(now));
  return out;
}

}  // namespace devmanager
