/*
 * Escapes text for groff in one pass; the two public functions differ only in how they treat "-".
 */
#include "flagdoc/roff.h"

namespace flagdoc {
namespace {

std::string escape(std::string_view text, bool literal) {
  std::string out;
  out.reserve(text.size() + 8);
  bool lineStart = true;
  for (char c : text) {
    // The zero-width \& keeps the dot or quote from being first on its line, so groff prints it.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && literal) {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

}  // namespace

std::string roffText(std::string_view text) { return escape(text, false); }

std::string roffLiteral(std::string_view text) { return escape(text, true); }

}  // namespace flagdoc
