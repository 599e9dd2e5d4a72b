/*
 * Lays out a status report as text sections for a person at a terminal. Enrollment and agent are
 * key/value tables whose blank header line is cut off; the other sections are built as titled
 * tables and go through one helper that prints "none" when there are no rows. Tones are picked
 * here from state words, while the table code does the escaping, alignment and colouring. Relative
 * times are taken from the report's reading time, so they agree with each other. The closing lines
 * depend only on the attention list.
 */
#include <chrono>

#include "agentctl/render.h"
#include "agentctl/text_table.h"

namespace agentctl {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// The cast cuts toward zero, so 3.9 seconds count as 3.
std::string wholeSeconds(base::Duration d) { return base::formatDuration(duration_cast<seconds>(d)); }

std::string timeText(const base::Time& time) { return time.isZero() ? "-" : base::formatRFC3339Millis(time.utc()); }

// "3s ago" or "in 57s" from the report's reading time.
std::string relative(const base::Time& time, const base::Time& now) {
  if (time.isZero()) return "-";
  const base::Duration d = time.sub(now);
  // The sign is tested before rounding, so a time half a second back still says "ago". Negating
  // the past case keeps a minus sign out of the text. A time equal to the reading time counts as
  // "in".
  return d < base::Duration::zero() ? wholeSeconds(-d) + " ago" : "in " + wholeSeconds(d);
}

// One word list serves heartbeats, the control connection, upgrades, allocations and networks.
// Matching is exact, and an unknown word is left plain, so a new state shows uncoloured until it
// is added here.
tone toneOf(std::string_view state) {
  if (state == "ok" || state == "connected" || state == "running" || state == "ready" || state == "succeeded") {
    return tone::good;
  }
  if (state == "failed") return tone::bad;
  if (state == "disconnected" || state == "connecting" || state == "pending") return tone::warning;
  return tone::plain;
}

void appendEnrollment(std::string& out, const statusReport& report, bool colour) {
  const auto& e = report.enrollment;
  out += "Enrollment\n";
  textTable table({"", ""});
  if (e.enrolled) {
    table.addRow({{"enrolled"}, {"yes", tone::good}});
  } else {
    table.addRow({{"enrolled"}, {"no", tone::bad}});
  }
  table.addRow({{"server"}, {e.serverID.empty() ? "-" : e.serverID}});
  table.addRow({{"pool"}, {e.poolID.empty() ? "-" : e.poolID}});
  table.addRow({{"manager"}, {e.manager.empty() ? "-" : e.manager}});
  table.addRow({{"device"}, {e.deviceIdentity.empty() ? "-" : e.deviceIdentity}});
  std::string certificate = "none";
  tone certificateTone = tone::plain;
  if (!e.certificateExpiresAt.isZero()) {
    certificate = "expires " + timeText(e.certificateExpiresAt) + " (" + relative(e.certificateExpiresAt, report.readAt) + ")";
    // The comparison is strict: a certificate that expires at the very moment of reading is not
    // yet marked bad.
    if (e.certificateExpiresAt.before(report.readAt)) certificateTone = tone::bad;
  }
  table.addRow({{"certificate"}, {certificate, certificateTone}});
  // The header row of a key/value table is blank: drop it.
  std::string rendered = table.render("  ", colour);
  // The renderer ends each line with a newline, so the header ends at the first one and the rows
  // start right after it.
  out += rendered.substr(rendered.find('\n') + 1);
}

void appendAgent(std::string& out, const statusReport& report, bool colour) {
  const auto& a = report.agent;
  out += "\nAgent\n";
  textTable table({"", ""});
  if (a.running) {
    table.addRow({{"state"}, {"running (status " + wholeSeconds(a.statusAge) + " old)", tone::good}});
  } else {
    table.addRow({{"state"}, {"agent not running: " + a.notRunningReason, tone::bad}});
  }
  // Shown whenever a status was read, even if the agent is not running, so the last known details
  // stay visible next to the reason above.
  if (a.live) {
    const auto& live = *a.live;
    table.addRow({{"version"}, {live.agent.version + ", pid " + std::to_string(live.agent.pid) + ", started " +
                                timeText(live.agent.startedAt)}});
    // This row appears only after a failed attempt; the enrollment section itself comes from the
    // state file.
    if (!live.enrollment.error.empty()) {
      table.addRow({{"enrollment"},
                    {"failed, next attempt " + relative(live.enrollment.nextAttemptAt, report.readAt) + ": " +
                         live.enrollment.error,
                     tone::bad}});
    }
    // Built up from the parts that are present. With outcome "failed", a beat 3 seconds back,
    // status 503 and the error "busy" it reads "failed 3s ago (HTTP 503): busy"; a zero status
    // adds no HTTP part.
    std::string beat = live.heartbeat.outcome;
    if (!live.heartbeat.lastAt.isZero()) beat += " " + relative(live.heartbeat.lastAt, report.readAt);
    if (live.heartbeat.httpStatus != 0) beat += " (HTTP " + std::to_string(live.heartbeat.httpStatus) + ")";
    if (!live.heartbeat.error.empty()) beat += ": " + live.heartbeat.error;
    // The tone comes from the bare outcome, because the assembled text would match none of the
    // known words.
    table.addRow({{"heartbeat"}, {beat, toneOf(live.heartbeat.outcome)}});
    table.addRow({{"next heartbeat"}, {relative(live.heartbeat.nextDueAt, report.readAt)}});
    std::string control = live.control.state + " since " + timeText(live.control.since);
    if (!live.control.error.empty()) control += ": " + live.control.error;
    table.addRow({{"control"}, {control, toneOf(live.control.state)}});
    std::string upgrade = live.upgrade.outcome;
    if (!live.upgrade.at.isZero()) upgrade += " at " + timeText(live.upgrade.at);
    if (!live.upgrade.message.empty()) upgrade += ": " + live.upgrade.message;
    table.addRow({{"last upgrade"}, {upgrade, toneOf(live.upgrade.outcome)}});
    table.addRow({{"gateway"}, {live.gateway.listen.empty() ? "not serving" : live.gateway.listen}});
  }
  std::string rendered = table.render("  ", colour);
  out += rendered.substr(rendered.find('\n') + 1);
}

void appendSection(std::string& out, std::string_view title, const textTable& table, bool colour) {
  out += "\n";
  out += title;
  out += "\n";
  // Without this check an empty section would show a header with nothing under it.
  out += table.empty() ? "  none\n" : table.render("  ", colour);
}

textTable allocationTable(const statusReport& report) {
  textTable table({"ID", "RUNTIME NAME", "EPOCH", "STATE", "RETRY AFTER", "LAST ERROR"});
  for (const auto& a : report.allocations) {
    table.addRow({{a.id}, {a.runtimeName}, {std::to_string(a.epoch)}, {a.observedState, toneOf(a.observedState)},
                  {timeText(a.retryAfter)}, {a.lastError.empty() ? "-" : a.lastError}});
  }
  return table;
}

textTable networkTable(const statusReport& report) {
  textTable table({"DOMAIN", "INTERFACE", "GENERATION", "STATUS", "LAST ERROR"});
  for (const auto& n : report.networks) {
    table.addRow({{n.domain}, {n.interfaceName}, {std::to_string(n.generation)}, {n.status, toneOf(n.status)},
                  {n.lastError.empty() ? "-" : n.lastError}});
  }
  return table;
}

// Peer paths have their own words, so they do not go through toneOf; a path other than these two
// stays plain.
tone pathTone(std::string_view path) {
  if (path == "direct") return tone::good;
  if (path == "unreachable") return tone::bad;
  return tone::plain;
}

textTable peerTable(const statusReport& report) {
  textTable table({"DOMAIN", "PEER", "PATH", "ENDPOINT", "HANDSHAKE"});
  // One row per peer, with the domain repeated. A network without peers adds no row, so this
  // section can say "none" while the networks section has entries.
  for (const auto& n : report.networks) {
    for (const auto& p : n.peers) {
      // Tested here because relative() would show a zero time as "-", which says less than
      // "never".
      std::string handshake = p.latestHandshakeAt.isZero() ? "never" : relative(p.latestHandshakeAt, report.readAt);
      table.addRow({{n.domain}, {p.publicKey}, {p.path, pathTone(p.path)}, {p.endpoint.empty() ? "-" : p.endpoint},
                    {handshake}});
    }
  }
  return table;
}

textTable replicaTable(const statusReport& report) {
  textTable table({"POOL", "OBJECTS", "BYTES", "GENERATED AT"});
  for (const auto& r : report.replicas) {
    // The counts of an unreadable replica are only defaults, so they show as "-". The error goes
    // in the last column, which is not padded, so a long message does not push other columns
    // apart.
    if (!r.error.empty()) {
      table.addRow({{r.pool}, {"-"}, {"-"}, {"unreadable: " + r.error, tone::bad}});
      continue;
    }
    table.addRow({{r.pool}, {std::to_string(r.objects)}, {std::to_string(r.bytes)}, {timeText(r.generatedAt)}});
  }
  return table;
}

textTable mountTable(const statusReport& report) {
  textTable table({"MOUNT", "POOL", "PATH", "MODE", "DRIVER", "MOUNTED AT"});
  for (const auto& m : report.mounts) {
    table.addRow({{m.id}, {m.pool}, {m.path}, {m.mode}, {m.driver}, {m.mountedAt.empty() ? "-" : m.mountedAt}});
  }
  return table;
}

}  // namespace

std::string renderStatusText(const statusReport& report, bool colour) {
  std::string out;
  appendEnrollment(out, report, colour);
  appendAgent(out, report, colour);
  appendSection(out, "Allocations", allocationTable(report), colour);
  appendSection(out, "Networks", networkTable(report), colour);
  appendSection(out, "Network peers", peerTable(report), colour);
  appendSection(out, "Storage replicas", replicaTable(report), colour);
  appendSection(out, "Projected mounts", mountTable(report), colour);
  out += "\n";
  if (report.attention.empty()) {
    out += paint("All is well.", tone::good, colour) + "\n";
  } else {
    out += paint("Needs attention:", tone::bad, colour) + "\n";
    // These reasons can quote error text from the files and do not pass through a table, which
    // would escape its cells, so control characters are escaped here.
    for (const auto& reason : report.attention) out += "  - " + printable(reason) + "\n";
  }
  return out;
}

}  // namespace agentctl
