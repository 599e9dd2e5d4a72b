// Text for HTML pages. Hostnames, labels and errors on the console come from
// agents, so every value goes through here on its way into a page.
#pragma once

#include <string>
#include <string_view>

namespace devmanager {

// Escapes the five characters that can end a text or an attribute value
// (& < > " '), and writes invalid UTF-8 and control characters other than
// tab and line breaks as U+FFFD, so agent text can neither open markup nor
// hide itself.
std::string htmlEscape(std::string_view text);
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace devmanager
