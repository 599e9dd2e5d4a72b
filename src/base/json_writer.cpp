/*
 * Turns a sequence of calls into JSON text appended straight to the caller's string, with no
 * document tree in between. Each value first goes through beforeValue, which reads afterKey_ and
 * the innermost entry of levels_ to decide on a comma and a line break. A key writes its own
 * separator and sets afterKey_, and the value that follows clears it. Opening and closing a
 * container pushes and pops levels_; fields, maps and lists are built from these same calls. The
 * caller must keep keys, values and brackets in a valid order, which only asserts check.
 */
#include "base/json_writer.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace base::json {

namespace {

// Indexed by ASCII bytes only, so test for c < 0x80 first. DEL (0x7F) is not marked and is written
// as it is.
constexpr std::array<bool, 128> kNeedsEscape = [] {
  std::array<bool, 128> table{};
  for (size_t c = 0; c < 0x20; ++c) table[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

void appendEscapedASCII(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default:
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
  }
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// A finite double as decimal digits and a power of ten: 1.2345e+20 is held as digits "12345" and
// exponent 20. The view from digits() points into this object and must not outlive it.
struct Scientific {
  bool negative = false;
  std::array<char, 24> digitStorage{};  // a shortest double has at most 17
  size_t digitCount = 0;
  int exponent = 0;  // of the first digit

  // The significant digits, without the decimal point.
  std::string_view digits() const { return {digitStorage.data(), digitCount}; }
};

// Splits to_chars' shortest scientific text ("-1.2345e+20") into its parts.
Scientific splitScientific(std::string_view text) {
  // The text must come from a finite number: the forms for NaN and infinity have no 'e' to split
  // at.
  Scientific parts;
  if (text.front() == '-') {
    parts.negative = true;
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') parts.digitStorage[parts.digitCount++] = c;
  }
  std::string_view exponent = text.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign; with "+20" left whole it would fail and the
  // exponent would stay 0.
  if (exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), parts.exponent);
  return parts;
}

// Go's strconv 'f' format with shortest digits: the digits padded with
// zeros, never the exact binary value's digits that to_chars' fixed form
// prints for large numbers.
void appendPlainDecimal(std::string& out, const Scientific& parts) {
  if (parts.negative) out.push_back('-');
  const std::string_view digits = parts.digits();
  // The power of ten of the last digit tells whether the decimal point falls inside the digits.
  // For 12345678.9 there are nine digits and exponent 7, so it is 7 - 8 = -1 and the point is
  // inside.
  const auto lastDigitExponent = parts.exponent - static_cast<int>(digits.size() - 1);
  if (parts.exponent < 0) {
    out.append("0.");
    // The first digit stands at place -exponent after the point: 1.5e-6 gets five zeros, then
    // "15", giving 0.0000015.
    out.append(static_cast<size_t>(-parts.exponent - 1), '0');
    out.append(digits);
  } else if (lastDigitExponent >= 0) {
    out.append(digits);
    // 1.2345678901234568e20 has 17 digits, so the last one stands for 10^4 and four zeros follow.
    out.append(static_cast<size_t>(lastDigitExponent), '0');
  } else {
    // Here the count is at least 1 and less than the number of digits, so neither side of the
    // point is empty.
    const auto integerDigits = static_cast<size_t>(parts.exponent + 1);
    out.append(digits.substr(0, integerDigits)).push_back('.');
    out.append(digits.substr(integerDigits));
  }
}

}  // namespace

void appendQuotedString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t runStart = 0;
  size_t pos = 0;
  // Bytes that need no change are copied in runs, not one at a time. A flush leaves runStart
  // alone, so each branch that replaces input must move it past the replaced bytes.
  auto flushRun = [&] { out.append(text.substr(runStart, pos - runStart)); };
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (kNeedsEscape[c]) {
        flushRun();
        appendEscapedASCII(out, c);
        runStart = pos + 1;
      }
      ++pos;
      continue;
    }
    const utf8::DecodedRune decoded = utf8::decodeRune(text.substr(pos));
    // A genuine U+FFFD in the input decodes to the same rune but is three bytes long; size 1 marks
    // an invalid byte. Only that one byte is replaced, so the two bad bytes C0 AF yield two
    // replacement characters.
    if (decoded.rune == utf8::kRuneError && decoded.size == 1) {
      flushRun();
      out.append(kReplacementCharacter);
      runStart = ++pos;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; Go escapes them.
    if (decoded.rune == U'\u2028' || decoded.rune == U'\u2029') {
      flushRun();
      out.append(decoded.rune == U'\u2028' ? "\\u2028" : "\\u2029");
      // The shared step below moves pos to this same place, so the next run starts empty, right
      // after the separator.
      runStart = pos + decoded.size;
    }
    pos += decoded.size;
  }
  flushRun();
  out.push_back('"');
}

std::string quoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuotedString(out, text);
  return out;
}

void appendFloat(std::string& out, double number) {
  // JSON has no NaN or infinity. Go would fail the whole record; one bad
  // reading should not cost a heartbeat, so it is written as 0.
  if (!std::isfinite(number)) {
    out.push_back('0');
    return;
  }
  char buffer[32];
  // No precision is given, so to_chars picks the shortest digits that read back exactly. The
  // longest such text has 24 characters (sign, 17 digits, point, "e-308"), so the buffer cannot
  // run out.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  const double magnitude = std::fabs(number);
  // Zero is below 1e-6 too, but must take the plain path to come out as "0" or "-0" instead of
  // "0e+00".
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // Go drops the exponent's leading zero: "1e-07" becomes "1e-7".
    const size_t n = text.size();
    // Only negative exponents need this, as positive ones start at 21 here. In "1e-07" the first
    // three characters are kept and the 7 is added; "1e-10" has no zero in that place and stays
    // whole.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2)).push_back(text[n - 1]);
    } else {
      out.append(text);
    }
    return;
  }
  appendPlainDecimal(out, splitScientific(text));
}

// Only a reference is kept, so the string must outlive the Writer. Text already in it stays in
// front.
Writer::Writer(std::string& out, Style style) : out_(out), indented_(style == Style::Indented) {}

void Writer::newline(size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void Writer::beforeValue() {
  // The key has already written the comma, indentation and colon. Clearing the flag makes it count
  // for one value only.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  assert(!level.isObject && "object member written without a key");
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  // The size of levels_ is the number of open containers, which puts elements one step deeper than
  // their bracket.
  if (indented_) newline(levels_.size());
}

void Writer::key(std::string_view name) {
  assert(!levels_.empty() && levels_.back().isObject && !afterKey_);
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (indented_) newline(levels_.size());
  appendQuotedString(out_, name);
  out_.append(indented_ ? ": " : ":");
  afterKey_ = true;
}

void Writer::begin(char bracket, bool isObject) {
  // Must run before the push: the new container is itself an element of the level still on top,
  // and that level's comma state has to change.
  beforeValue();
  out_.push_back(bracket);
  levels_.push_back(Level{isObject, true});
}

void Writer::end(char bracket) {
  assert(!levels_.empty() && !afterKey_);
  // Read before the pop discards it. After the pop, the size of levels_ is the depth of the line
  // that holds the opening bracket; an empty container gets no line break and closes as "{}" or
  // "[]".
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (indented_ && !empty) newline(levels_.size());
  out_.push_back(bracket);
}

void Writer::beginObject() { begin('{', true); }
void Writer::endObject() { end('}'); }
void Writer::beginArray() { begin('[', false); }
void Writer::endArray() { end(']'); }

void Writer::string(std::string_view text) {
  beforeValue();
  appendQuotedString(out_, text);
}

void Writer::int64(int64_t number) {
  beforeValue();
  // Enough for the longest value, -9223372036854775808, which takes 20 characters.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void Writer::uint64(uint64_t number) {
  beforeValue();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void Writer::float64(double number) {
  beforeValue();
  appendFloat(out_, number);
}

void Writer::boolean(bool flag) {
  beforeValue();
  out_.append(flag ? "true" : "false");
}

void Writer::null() {
  beforeValue();
  out_.append("null");
}

void Writer::raw(std::string_view json) {
  // The text is neither parsed nor re-indented, so the caller answers for its validity.
  beforeValue();
  out_.append(json.empty() ? std::string_view("null") : json);
}

void Writer::time(const Time& time) {
  beforeValue();
  // The text holds digits, "-", ":", ".", "T", "Z" and "+": nothing to escape.
  out_.push_back('"');
  out_.append(formatRFC3339Nano(time));
  out_.push_back('"');
}

void Writer::stringMap(const std::map<std::string, std::string>& map) {
  beginObject();
  // std::map iterates in byte order, the order in which Go sorts map keys: "Rack" comes before
  // "app".
  for (const auto& [name, text] : map) field(name, text);
  endObject();
}

void Writer::stringList(std::span<const std::string> list) {
  beginArray();
  for (const std::string& text : list) string(text);
  endArray();
}

void Writer::field(std::string_view name, std::string_view text) {
  key(name);
  string(text);
}

// Without this overload a string literal would pick the bool one, because pointer to bool is a
// built-in conversion and ranks above the one to string_view. The text must not be null.
void Writer::field(std::string_view name, const char* text) { field(name, std::string_view(text)); }

void Writer::field(std::string_view name, bool flag) {
  key(name);
  boolean(flag);
}

void Writer::field(std::string_view name, double number) {
  key(name);
  float64(number);
}

void Writer::field(std::string_view name, const Time& time) {
  key(name);
  // The parameter hides the method of the same name, hence this->.
  this->time(time);
}

void Writer::timeOrNull(std::string_view name, const Time& time) {
  key(name);
  if (time.isZero()) {
    null();
  } else {
    // Unlike the Time overload of field, which keeps the time's own offset.
    this->time(time.utc());
  }
}

void Writer::field(std::string_view name, const std::map<std::string, std::string>& map) {
  key(name);
  stringMap(map);
}

void Writer::field(std::string_view name, const std::vector<std::string>& list) {
  key(name);
  stringList(list);
}

void Writer::rawField(std::string_view name, std::string_view json) {
  key(name);
  raw(json);
}

}  // namespace base::json
