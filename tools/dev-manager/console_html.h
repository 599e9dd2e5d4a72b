// Small pieces of console markup. Every value passes through the escaper;
// only the fixed markup of these helpers is written as it is.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace devmanager {

enum class tone { plain, good, bad, warn };

// <td>value</td>; `cssClass` is one of the style sheet's fixed names.
void appendCell(std::string& out, std::string_view value, std::string_view cssClass = {});
// A cell holding markup made by these helpers (a badge, a link).
void appendMarkupCell(std::string& out, std::string_view markup);
// <thead> with one <th> per name.
void appendHeaderRow(std::string& out, std::initializer_list<std::string_view> names);
// <section><h2>title</h2>; closed by the caller with </section>.
void openSection(std::string& out, std::string_view title, std::string_view id);
// <p class="muted|error">text</p>
void appendNote(std::string& out, std::string_view text, bool isError = false);

std::string badge(std::string_view text, tone t);
// <a href="/servers/ID">text</a>
std::string serverLink(std::string_view serverId, std::string_view text);

// Tones of the states agents report; anything unknown is plain.
tone stateTone(std::string_view state);

}  // namespace devmanager
