/*
 * Escapes text for HTML one UTF-8 rune at a time, appending entities, replacement characters or
 * the original bytes to the caller's string.
 */
#include "dev-manager/html_escape.h"

#include "base/utf8.h"

namespace devmanager {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Covers the C0 controls, DEL and the C1 range 0x80 to 0x9F.
bool isUnwantedControl(char32_t rune) {
  if (rune == U'\t' || rune == U'\n' || rune == U'\r') return false;
  return rune < 0x20 || rune == 0x7F || (rune >= 0x80 && rune < 0xA0);
}

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    auto [rune, size] = base::utf8::decodeRune(text);
    // A genuine U+FFFD decodes to the same rune but takes three bytes, so the size tells it from a
    // bad byte.
    bool invalid = rune == base::utf8::kRuneError && size == 1;
    if (invalid || isUnwantedControl(rune)) {
      out.append(kReplacement);
    } else {
      switch (rune) {
        case U'&': out.append("&amp;"); break;
        case U'<': out.append("&lt;"); break;
        case U'>': out.append("&gt;"); break;
        case U'"': out.append("&quot;"); break;
        case U'\'': out.append("&#39;"); break;
        default: out.append(text.substr(0, size));
      }
    }
    text.remove_prefix(size);
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  appendHtmlEscaped(out, text);
  return out;
}

}  // namespace devmanager
