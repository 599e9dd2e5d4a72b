/*
 * Renders the list of enrolled servers as an HTML fragment, without the surrounding page frame.
 * Each row is built from a serverRow alone, and one time value passed in by the caller serves the
 * ages and the closing note, so they agree with each other. With no rows, a note takes the place
 * of the table.
 */
#include "dev-manager/console_index.h"

#include "dev-manager/console_format.h"
#include "dev-manager/console_html.h"
#include "dev-manager/html_escape.h"

namespace devmanager {
namespace {

void appendRow(std::string& out, const serverRow& row, const base::Time& now) {
  out += "<tr class=\"server\" data-server-id=\"" + htmlEscape(row.id) + "\">";
  // A server without a hostname is linked by its ID, so the link is not left without text.
  appendMarkupCell(out, serverLink(row.id, row.hostname.empty() ? row.id : row.hostname));
  appendCell(out, row.id, "mono");
  appendCell(out, row.poolId);
  std::string connection = row.connected ? badge("connected", tone::good) : badge("not connected", tone::bad);
  // Revocation is shown beside the connection state, not instead of it: a row can read connected
  // and revoked together.
  if (row.revoked) connection += " " + badge("token revoked", tone::bad);
  appendMarkupCell(out, connection);
  appendCell(out, formatClockTime(row.lastHeartbeatAt));
  appendCell(out, formatAge(row.lastHeartbeatAt, now));
  appendCell(out, std::to_string(row.heartbeats));
  appendCell(out, row.agentVersion.empty() ? "unknown" : row.agentVersion);
  out += "</tr>";
}

}  // namespace

std::string renderServerList(const std::vector<serverRow>& rows, const base::Time& now) {
  std::string out = "<h1>Servers</h1>";
  openSection(out, "Enrolled servers", "servers");
  if (rows.empty()) {
    appendNote(out, "No server has enrolled yet.");
  } else {
    out += "<div class=\"scroll\"><table>";
    // These names must stay in the order in which appendRow writes its eight cells.
    appendHeaderRow(out,
                    {"Hostname", "Server ID", "Pool", "Connection", "Last heartbeat", "Age", "Heartbeats", "Agent"});
    out += "<tbody>";
    for (const auto& row : rows) appendRow(out, row, now);
    out += "</tbody></table></div>";
  }
  out += "</section>";
  appendNote(out, "As of " + formatClockTime(now));
  return out;
}

}  // namespace devmanager
