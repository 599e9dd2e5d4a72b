// The allocations section of the server page: each desired allocation
// beside what the agent last observed of it.
#include <set>

#include "dev-manager/console_html.h"
#include "dev-manager/console_server.h"

namespace devmanager {
namespace {

// Shortens the ID for display only; matching is done on allocation ids.
constexpr size_t kShortRuntimeId = 12;

// Returns null both when no sync has arrived and when the sync lacks this id. Otherwise the
// pointer refers into the vector and is valid only while that stays unchanged; with duplicate ids
// the first one wins.
const allocationObservation* observationOf(const std::optional<std::vector<allocationObservation>>& observed,
                                           std::string_view id) {
  if (!observed) return nullptr;
  for (const auto& o : *observed) {
    if (o.allocationId == id) return &o;
  }
  return nullptr;
}

void appendObservedCells(std::string& out, const allocationObservation* o) {
  if (o == nullptr) {
    appendMarkupCell(out, badge("not reported", tone::plain));
    // Both branches must write four cells, here a badge and three blanks, to fill the last four of
    // the nine columns.
    for (int i = 0; i < 3; ++i) appendCell(out, "");
    return;
  }
  appendMarkupCell(out, badge(o->observedState, stateTone(o->observedState)));
  appendCell(out, std::to_string(o->placementEpoch));
  // An ID of 12 characters or fewer is shown whole, as substr stops at the end of the string.
  appendCell(out, o->runtimeId.substr(0, kShortRuntimeId), "mono");
  appendCell(out, o->lastError, "error");
}

void appendDesiredRow(std::string& out, const desiredAllocation& a, const allocationObservation* o) {
  out += "<tr class=\"allocation\">";
  appendCell(out, a.id, "mono");
  appendCell(out, a.kind);
  // Image "nginx" with runtime name "web" shows as "nginx as web"; without an image just "web" is
  // shown.
  appendCell(out, a.image.empty() ? a.runtimeName : a.image + " as " + a.runtimeName, "mono");
  appendCell(out, a.desiredState);
  appendCell(out, std::to_string(a.placementEpoch));
  appendObservedCells(out, o);
  out += "</tr>";
}

// An allocation the agent still reports that is no longer desired.
void appendObservedOnlyRow(std::string& out, const allocationObservation& o) {
  // Five cells come before the observed ones, as in a desired row, so the columns stay aligned.
  out += "<tr class=\"allocation\">";
  appendCell(out, o.allocationId, "mono");
  appendCell(out, "");
  appendCell(out, "");
  appendCell(out, "not desired", "muted");
  appendCell(out, "");
  appendObservedCells(out, &o);
  out += "</tr>";
}

}  // namespace

void appendAllocationsSection(std::string& out, const serverPageData& data) {
  openSection(out, "Allocations", "allocations");
  const auto& observed = data.history.allocations;
  // These notes do not end the section: whatever rows the data holds are still drawn below them.
  if (!data.desiredAllocationsError.empty()) appendNote(out, data.desiredAllocationsError, true);
  if (!data.history.allocationError.empty()) {
    appendNote(out, "The latest allocation sync did not decode: " + data.history.allocationError, true);
  }
  if (!observed) appendNote(out, "No allocation sync from this server yet (agents sync allocations with --executor).");
  // Collected once, then used both to decide whether the table is needed and to pick the leftover
  // rows.
  std::set<std::string, std::less<>> desiredIds;
  for (const auto& a : data.desiredAllocations) desiredIds.insert(a.id);
  bool anyObservedOnly = false;
  if (observed) {
    for (const auto& o : *observed) anyObservedOnly = anyObservedOnly || !desiredIds.contains(o.allocationId);
  }
  // An empty desired list alone is not enough to skip the table, because allocations the agent
  // still reports need their rows. This early exit has to close the section itself.
  if (data.desiredAllocations.empty() && !anyObservedOnly) {
    appendNote(out, "No allocation is desired for this server.");
    out += "</section>";
    return;
  }
  out += "<div class=\"scroll\"><table>";
  appendHeaderRow(out, {"Allocation", "Kind", "Image", "Desired", "Epoch", "Observed", "Observed epoch", "Runtime ID",
                        "Last error"});
  out += "<tbody>";
  // Desired rows come first in their given order, and leftovers follow, so an allocation in both
  // lists is not shown again as "not desired".
  for (const auto& a : data.desiredAllocations) appendDesiredRow(out, a, observationOf(observed, a.id));
  if (observed) {
    for (const auto& o : *observed) {
      if (!desiredIds.contains(o.allocationId)) appendObservedOnlyRow(out, o);
    }
  }
  out += "</tbody></table></div></section>";
}

}  // namespace devmanager
