/*
 * Finds one member of a JSON object and returns its bytes as a view into the caller's text,
 * without building a value tree. rawMember drives a scanner that moves a single position forward
 * through tokens, and keyMatches compares each name with the wanted key. The returned view is
 * valid only as long as the text behind objectText.
 */
#include "base/json_raw.h"

#include "base/json_reader.h"

namespace base::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the text of one JSON object without building values.
class objectScanner {
 public:
  explicit objectScanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  bool take(char c) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool atEnd() {
    skipSpace();
    return pos_ == text_.size();
  }

  // A string token, quotes included; empty when there is none here.
  std::string_view string() {
    skipSpace();
    const size_t start = pos_;
    if (pos_ >= text_.size() || text_[pos_] != '"') return {};
    for (++pos_; pos_ < text_.size(); ++pos_) {
      if (text_[pos_] == '\\') {
        ++pos_;
      } else if (text_[pos_] == '"') {
        return text_.substr(start, ++pos_ - start);
      }
    }
    return {};
  }

  // Any value; empty when the text breaks off or is not JSON here.
  std::string_view value() {
    skipSpace();
    if (pos_ >= text_.size()) return {};
    const size_t start = pos_;
    const char first = text_[pos_];
    if (first == '"') return string();
    if (first == '{' || first == '[') {
      int depth = 0;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // Strings are skipped whole, so brackets inside them do not count: in {"a":"}"} the depth
        // goes to 1 and returns to 0 only at the last brace.
        if (c == '"') {
          if (string().empty()) return {};
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return text_.substr(start, pos_ - start);
      }
      return {};
    }
    // A number, true, false or null has no closing mark, so it runs up to white space, a comma or
    // a closing bracket.
    while (pos_ < text_.size() && !isSpace(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' &&
           text_[pos_] != ']') {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The key as the parser sees it: escapes decoded. Plain keys need no parse.
bool keyMatches(std::string_view token, std::string_view key) {
  // The token must still have both its quotes, as string() returns it; "" leaves an empty inner
  // text.
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  auto decoded = parse(token);
  return decoded && decoded->is_string() && std::string_view(decoded->get_string()) == key;
}

}  // namespace

Result<std::optional<std::string_view>> rawMember(std::string_view objectText, std::string_view key) {
  const auto malformed = [] { return failf("raw JSON member: not a JSON object"); };
  objectScanner scanner(objectText);
  std::optional<std::string_view> found;
  if (!scanner.take('{')) return malformed();
  if (!scanner.take('}')) {
    do {
      const std::string_view name = scanner.string();
      if (name.empty() || !scanner.take(':')) return malformed();
      const std::string_view member = scanner.value();
      if (member.empty()) return malformed();
      // The scan goes on after a match, so a later duplicate replaces it and the rest of the
      // object is still checked.
      if (keyMatches(name, key)) found = member;
    } while (scanner.take(','));
    // After a comma the loop asks for another name, so {"p":1,} fails there and never reaches this
    // line.
    if (!scanner.take('}')) return malformed();
  }
  if (!scanner.atEnd()) return malformed();
  return found;
}

}  // namespace base::json
