/*
 * Provides the building blocks the console sections are assembled from. Most helpers append to a
 * string owned by the caller, while badges and links are returned so that they can be placed
 * inside a cell or a summary line. Plain text is escaped on the way in; markup that is already
 * built goes through appendMarkupCell, which does not escape again.
 */
#include "dev-manager/console_html.h"

#include "dev-manager/console_format.h"
#include "dev-manager/html_escape.h"

namespace devmanager {

void appendCell(std::string& out, std::string_view value, std::string_view cssClass) {
  out += cssClass.empty() ? "<td>" : "<td class=\"" + std::string(cssClass) + "\">";
  appendHtmlEscaped(out, value);
  out += "</td>";
}

void appendMarkupCell(std::string& out, std::string_view markup) {
  out += "<td>";
  // Written as is, so the caller must have escaped any values inside it.
  out += markup;
  out += "</td>";
}

void appendHeaderRow(std::string& out, std::initializer_list<std::string_view> names) {
  out += "<thead><tr>";
  for (auto name : names) {
    out += "<th>";
    appendHtmlEscaped(out, name);
    out += "</th>";
  }
  out += "</tr></thead>";
}

void openSection(std::string& out, std::string_view title, std::string_view id) {
  out += "<section id=\"";
  appendHtmlEscaped(out, id);
  out += "\"><h2>";
  appendHtmlEscaped(out, title);
  out += "</h2>";
}

void appendNote(std::string& out, std::string_view text, bool isError) {
  out += isError ? "<p class=\"error\">" : "<p class=\"muted\">";
  appendHtmlEscaped(out, text);
  out += "</p>";
}

std::string badge(std::string_view text, tone t) {
  // The default covers the plain tone, whose case changes nothing.
  std::string_view cssClass = "badge";
  switch (t) {
    case tone::good: cssClass = "badge good"; break;
    case tone::bad: cssClass = "badge bad"; break;
    case tone::warn: cssClass = "badge warn"; break;
    case tone::plain: break;
  }
  return "<span class=\"" + std::string(cssClass) + "\">" + htmlEscape(text) + "</span>";
}

std::string serverLink(std::string_view serverId, std::string_view text) {
  // Two encodings in this order: percent-encoding keeps the ID one path segment ("a/b" becomes
  // "a%2Fb"), then HTML escaping fits it into the attribute.
  return "<a href=\"/servers/" + htmlEscape(urlPathSegment(serverId)) + "\">" + htmlEscape(text) + "</a>";
}

// Matches are exact and case-sensitive.
tone stateTone(std::string_view state) {
  if (state == "running" || state == "ready" || state == "direct" || state == "succeeded") return tone::good;
  if (state == "failed" || state == "unreachable" || state == "abandoned") return tone::bad;
  if (state == "relay" || state == "pending") return tone::warn;
  return tone::plain;
}

}  // namespace devmanager
