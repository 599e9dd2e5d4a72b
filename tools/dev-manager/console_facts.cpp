// The facts and telemetry sections of the server page.
#include <fmt/format.h>

#include "dev-manager/console_format.h"
#include "dev-manager/console_html.h"
#include "dev-manager/console_plots.h"
#include "dev-manager/console_server.h"
#include "dev-manager/html_escape.h"

namespace devmanager {
namespace {

// Turns one server's history into markup appended to the caller's string. The facts part reads the
// last report held: a definition list, extended with live readings when the report carries
// telemetry, then a table each for labels and capabilities. The telemetry part turns the kept
// samples into plot specs, captions them with their latest values and embeds the drawn SVG. Names
// and values pass through the HTML escaper here or in the shared cell and note helpers, while the
// SVG is appended as finished markup.
void appendFact(std::string& out, std::string_view name, std::string_view value) {
  out += "<div><dt>";
  appendHtmlEscaped(out, name);
  out += "</dt><dd>";
  appendHtmlEscaped(out, value);
  out += "</dd></div>";
}

// The separator depends on the text built so far, so the first item gets no comma: "a" and "b"
// give "a, b", and an empty list gives "none".
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text.empty() ? "none" : text;
}

std::string usedOfTotal(int64_t used, int64_t total) {
  return formatByteCount(used) + " of " + formatByteCount(total);
}

void appendFactList(std::string& out, const serverFacts& facts, const std::optional<telemetryReading>& t) {
  out += "<dl class=\"facts\">";
  appendFact(out, "Agent version", facts.agentVersion);
  appendFact(out, "Runtime", facts.runtime);
  appendFact(out, "Addresses", joined(facts.addresses));
  appendFact(out, "CPU cores", std::to_string(facts.cpuCores));
  appendFact(out, "Memory", formatByteCount(facts.memoryBytes));
  appendFact(out, "Disk (/)", formatByteCount(facts.diskBytes));
  // Without telemetry the list ends after the sizes above. The rows below dereference t, so they
  // have to stay inside this check.
  if (t) {
    appendFact(out, "Uptime", formatSeconds(t->uptimeSeconds));
    appendFact(out, "Memory used", usedOfTotal(t->memoryUsedBytes, t->memoryTotalBytes));
    appendFact(out, "Swap used", usedOfTotal(t->swapUsedBytes, t->swapTotalBytes));
    appendFact(out, "Disk used (/)", usedOfTotal(t->diskUsedBytes, t->diskTotalBytes));
    appendFact(out, "Processes", std::to_string(t->processCount));
    appendFact(out, "TCP sockets", std::to_string(t->tcpConnectionCount));
    appendFact(out, "Containers",
               fmt::format("{} running of {}", t->containersRunning, t->containersTotal));
    // The sensor value is optional on its own, so a reading can be present and still lack a
    // temperature. One decimal is kept: 41.26 is shown as 41.3.
    appendFact(out, "Temperature",
               t->temperatureCelsius ? fmt::format("{:.1f} °C", *t->temperatureCelsius) : "no sensor");
    appendFact(out, "Collected", formatClockTime(t->collectedAt));
  }
  out += "</dl>";
}

void appendMapTable(std::string& out, std::string_view title, const std::map<std::string, std::string>& entries) {
  out += "<h3>";
  appendHtmlEscaped(out, title);
  out += "</h3>";
  if (entries.empty()) {
    appendNote(out, "none");
    return;
  }
  out += "<div class=\"scroll\"><table>";
  appendHeaderRow(out, {"Key", "Value"});
  out += "<tbody>";
  // A std::map iterates in key order, so rows keep their order from one refresh to the next.
  for (const auto& [key, value] : entries) {
    out += "<tr>";
    appendCell(out, key, "mono");
    appendCell(out, value);
    out += "</tr>";
  }
  out += "</tbody></table></div>";
}

// The newest finite value of each series, for the caption.
std::string latestValues(const plotSpec& plot) {
  std::string text;
  for (const auto& series : plot.series) {
    if (series.points.empty()) continue;
    std::string value = formatPlotValue(series.points.back().value, plot.unit);
    // An unnamed series adds its value alone; a named one is prefixed, so a plot with two lines
    // reads "latest receive X, send Y".
    text += (text.empty() ? "" : ", ") + (series.name.empty() ? value : series.name + " " + value);
  }
  return text.empty() ? "" : "latest " + text;
}

}  // namespace

void appendFactsSection(std::string& out, const serverHistoryView& history) {
  openSection(out, "Facts", "facts");
  // Independent of the check below: with a decode error and no report held, both notes appear.
  if (!history.heartbeatError.empty()) {
    appendNote(out, "The latest heartbeat did not decode, so older facts are shown: " + history.heartbeatError, true);
  }
  if (!history.lastReport) {
    appendNote(out, "No heartbeat with facts has arrived since the dev Manager started.");
  } else {
    const heartbeatReport& report = *history.lastReport;
    appendFactList(out, report.facts, report.telemetry);
    appendMapTable(out, "Labels", report.facts.labels);
    appendMapTable(out, "Capabilities", report.facts.capabilities);
  }
  out += "</section>";
}

void appendTelemetrySection(std::string& out, const std::vector<telemetrySample>& samples) {
  openSection(out, "Telemetry", "telemetry");
  if (samples.empty()) {
    appendNote(out, "No telemetry yet: the plots fill in as heartbeats arrive.");
  } else {
    // front() needs at least one sample, which the branch above ensures. Its receive time is shown
    // as the start of the range.
    appendNote(out, fmt::format("{} {} since {}; the latest {} are kept.", samples.size(),
                                samples.size() == 1 ? "sample" : "samples", formatClockTime(samples.front().receivedAt),
                                kTelemetrySamplesKept));
  }
  out += "<div class=\"plots\">";
  // Runs without samples too: the figures are then still laid out, with an empty caption.
  for (const auto& plot : telemetryPlots(samples)) {
    out += "<figure><figcaption>";
    appendHtmlEscaped(out, plot.title);
    out += "<span>";
    appendHtmlEscaped(out, latestValues(plot));
    out += "</span></figcaption>";
    out += renderSvgPlot(plot);
    out += "</figure>";
  }
  out += "</div></section>";
}

}  // namespace devmanager
