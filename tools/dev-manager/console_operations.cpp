// The recent server operations section of the server page.
#include "dev-manager/console_format.h"
#include "dev-manager/console_html.h"
#include "dev-manager/console_server.h"

namespace devmanager {
namespace {

// Lists the operations sent to a server, in the order given, with how long each took. An operation
// counts as pending while its finish time is zero, whatever its status says, and its duration is
// then measured up to now. Below 1000 ms the text is in milliseconds, with negative spans shown as
// 0 ms; from there on whole seconds are used, so 950 gives "950 ms" and 65400 gives "1 min 5 s".
std::string tookText(const operationRecord& op, const base::Time& now) {
  bool pending = op.finishedAt.isZero();
  auto took = (pending ? now : op.finishedAt).sub(op.startedAt);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::string text = millis < 1000 ? std::to_string(std::max<int64_t>(millis, 0)) + " ms"
                                   : formatSeconds(millis / 1000);
  return pending ? "running for " + text : text;
}

}  // namespace

void appendOperationsSection(std::string& out, const std::vector<operationRecord>& operations, const base::Time& now) {
  openSection(out, "Recent operations", "operations");
  // The early return has to close the section itself, since the normal path closes it together
  // with the table.
  if (operations.empty()) {
    appendNote(out, "No server operation was sent to this server since the dev Manager started.");
    out += "</section>";
    return;
  }
  out += "<div class=\"scroll\"><table>";
  appendHeaderRow(out, {"Started", "Action", "Status", "Took", "Error", "Operation ID"});
  out += "<tbody>";
  for (const auto& op : operations) {
    out += "<tr class=\"operation\">";
    appendCell(out, formatClockTime(op.startedAt));
    appendCell(out, op.action, "mono");
    appendMarkupCell(out, badge(op.status, stateTone(op.status)));
    appendCell(out, tookText(op, now));
    // Empty for an operation without an error, but still written so that the ID stays in its
    // column.
    appendCell(out, op.error, "error");
    appendCell(out, op.id, "mono");
    out += "</tr>";
  }
  out += "</tbody></table></div></section>";
}

}  // namespace devmanager
