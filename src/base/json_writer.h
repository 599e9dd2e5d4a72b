// Our own JSON writer. Signed and wire bytes must match what Go's
// encoding/json produces for the same record, so the text is built here, not
// by a library: keys in the order the caller writes them, "<", ">", "&" and
// U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD, Go's float text.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace base::json {

enum class Style {
  Compact,
  // Two spaces per level, like Go's json.MarshalIndent(v, "", "  ").
  Indented,
};

// Appends one JSON text to a caller-owned string. The caller writes a
// well-formed sequence (a key before every object member, matched begin/end);
// the writer places separators, quotes and indentation.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view text);
  void int64(int64_t number);
  void uint64(uint64_t number);
  void float64(double number);
  void boolean(bool flag);
  void null();
  // A JSON text embedded verbatim; an empty one is written as null.
  void raw(std::string_view json);
  // RFC 3339 with up to nine fractional digits, trailing zeros dropped.
  void time(const Time& time);
  void stringMap(const std::map<std::string, std::string>& map);
  void stringList(std::span<const std::string> list);

  void field(std::string_view name, std::string_view text);
  void field(std::string_view name, const char* text);
  void field(std::string_view name, bool flag);
  template <std::integral Number>
    requires(!std::same_as<Number, bool>)
  void field(std::string_view name, Number number) {
    key(name);
    if constexpr (std::is_signed_v<Number>) {
      int64(number);
    } else {
      uint64(number);
    }
  }
  void field(std::string_view name, double number);
  void field(std::string_view name, const Time& time);
  // The time in UTC, or null for a zero time.
  void timeOrNull(std::string_view name, const Time& time);
  void field(std::string_view name, const std::map<std::string, std::string>& map);
  void field(std::string_view name, const std::vector<std::string>& list);
  void rawField(std::string_view name, std::string_view json);

 private:
  struct Level {
    bool isObject;
    bool empty;
  };

  // Writes what precedes a value: nothing after a key, else a comma and the
  // indentation of an array element.
  void beforeValue();
  void newline(size_t depth);
  void begin(char bracket, bool isObject);
  void end(char bracket);

  std::string& out_;
  bool indented_;
  bool afterKey_ = false;
  std::vector<Level> levels_;
};

// The quoted, escaped form of text.
std::string quoteString(std::string_view text);
void appendQuotedString(std::string& out, std::string_view text);
// The shortest text that reads back as the same double, in Go's format.
void appendFloat(std::string& out, double number);

}  // namespace base::json
