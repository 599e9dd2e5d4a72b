/*
 * Turns JSON text into Boost.JSON values and copies members of parsed objects into C++ fields.
 * parse and parseFirstValue both go through parsePrefix, which runs the parser and repairs bad
 * UTF-8; they differ in how they treat what follows the value. The typed readers look up a key,
 * check the kind and range of its value, and assign the target only once the value is accepted, so
 * a failed read leaves the target as it was. The pointers that readObject and readArray return
 * point into the parsed value, which must outlive them. writeValue goes the other way and sends a
 * value through a Writer.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>

#include "base/utf8.h"

namespace base::json {

namespace {

// Go's decoder nests this deep; nothing we exchange comes close.
constexpr size_t kMaxDepth = 10000;

boost::json::parse_options parseOptions() {
  boost::json::parse_options options;
  // Boost stops at 32 levels by default, which would refuse input that Go accepts.
  options.max_depth = kMaxDepth;
  // Kept for Go's behaviour: bad bytes become U+FFFD after the parse.
  options.allow_invalid_utf8 = true;
  return options;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string describeByte(char c) {
  // char may be signed; without the cast a byte such as 0xff would be negative and print as
  // something other than two hex digits.
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", byte);
}

// A U+FFFD that really stands in the text decodes to the same rune but takes three bytes, so only
// the size of 1 marks a bad byte.
bool isInvalidByte(const utf8::DecodedRune& decoded) {
  return decoded.rune == utf8::kRuneError && decoded.size == 1;
}

bool isValidUTF8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // ASCII bytes are valid by themselves, so they skip the decoder.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const utf8::DecodedRune decoded = utf8::decodeRune(text.substr(pos));
    if (isInvalidByte(decoded)) return false;
    pos += decoded.size;
  }
  return true;
}

// Each invalid byte becomes one U+FFFD, as Go's decoder does it.
std::string toValidUTF8(std::string_view text) {
  std::string out;
  // Each replacement puts three bytes in place of one, so the spare 8 bytes cover four of them
  // before the string has to grow.
  out.reserve(text.size() + 8);
  // runStart marks the first byte not yet copied; good bytes are copied in runs. For "a\xC0\xAFb"
  // the first bad byte appends "a" and U+FFFD, the second an empty run and U+FFFD, and the last
  // append adds "b".
  size_t runStart = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const utf8::DecodedRune decoded = utf8::decodeRune(text.substr(pos));
    if (!isInvalidByte(decoded)) {
      pos += decoded.size;
      continue;
    }
    out.append(text.substr(runStart, pos - runStart)).append("\xEF\xBF\xBD");
    runStart = ++pos;
  }
  out.append(text.substr(runStart));
  return out;
}

std::string_view viewOf(const boost::json::string& text) { return {text.data(), text.size()}; }
std::string_view viewOf(boost::json::string_view text) { return {text.data(), text.size()}; }

// Declared ahead because the two overloads call each other: an object repairs its member values,
// and a value may be an object.
void repairUTF8(boost::json::value& value);

// Values are repaired in place, but a key inside a Boost object cannot be changed, so one bad key
// means building the object anew. Objects whose keys are all valid are left as they stand.
void repairUTF8(boost::json::object& object) {
  bool keysValid = true;
  for (auto& member : object) {
    repairUTF8(member.value());
    keysValid = keysValid && isValidUTF8(viewOf(member.key()));
  }
  if (keysValid) return;
  // Uses the same storage as the old object, so that the moves below hand memory over rather than
  // copy it.
  boost::json::object repaired(object.storage());
  repaired.reserve(object.size());
  for (auto& member : object) {
    // Two different bad keys can become the same text, for example "\xFF" and "\xFE"; the later
    // member then wins, as it does for duplicate keys in the input.
    repaired.insert_or_assign(toValidUTF8(viewOf(member.key())), std::move(member.value()));
  }
  object = std::move(repaired);
}

// Replaces the invalid bytes that the parser let through in strings and keys.
void repairUTF8(boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: {
      boost::json::string& text = value.get_string();
      if (!isValidUTF8(viewOf(text))) text = toValidUTF8(viewOf(text));
      return;
    }
    case boost::json::kind::array:
      for (boost::json::value& element : value.get_array()) repairUTF8(element);
      return;
    case boost::json::kind::object:
      repairUTF8(value.get_object());
      return;
    default:
      return;
  }
}

struct Prefix {
  // Being cut short is not an error here, because parse and parseFirstValue word it differently.
  std::optional<boost::json::value> value;  // empty when the input ended inside it
  size_t consumed = 0;
};

// Parses the value at the start of text; the caller judges what follows.
Result<Prefix> parsePrefix(std::string_view text) {
  try {
    boost::json::stream_parser parser({}, parseOptions());
    boost::json::error_code ec;
    Prefix prefix;
    // write_some stops after the first complete value instead of failing on what follows it, and
    // returns how many bytes it used.
    prefix.consumed = parser.write_some(text.data(), text.size(), ec);
    // A number at the end of the input could still go on, so the parser is not done after "123";
    // finish tells it that no more text comes. For a value that is really cut off, finish reports
    // incomplete.
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec == boost::json::error::incomplete) return prefix;
    if (ec) return failf("invalid JSON at offset {}: {}", prefix.consumed, ec.message());
    boost::json::value value = parser.release();
    // The source bytes are checked first, so the whole tree is walked only when the text that made
    // it holds a bad byte.
    if (!isValidUTF8(text.substr(0, prefix.consumed))) repairUTF8(value);
    prefix.value = std::move(value);
    return prefix;
  } catch (const std::exception& e) {
    // What Boost or the allocator throws becomes an ordinary failure here, so callers need to
    // handle only the Result.
    return failf("parse JSON: {}", e.what());
  }
}

std::string_view kindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error typeError(const boost::json::value& value, std::string_view field, std::string_view type) {
  return errorf("json: cannot unmarshal {} into field {} of type {}", kindName(value), quote(field), type);
}

// A number that does not fit the field: names the number too.
Error numberError(const boost::json::value& value, std::string_view field, std::string_view type) {
  std::string text;
  if (value.is_int64()) {
    text = fmt::format("{}", value.get_int64());
  } else if (value.is_uint64()) {
    text = fmt::format("{}", value.get_uint64());
  } else {
    text = fmt::format("{}", value.get_double());
    // Shows 3.0 as "3.0", not as the integer it would pass for.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
  }
  return errorf("json: cannot unmarshal number {} into field {} of type {}", text, quote(field), type);
}

// The member's value, or nullptr when the key is absent or null.
const boost::json::value* present(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// Shared by the integer readers. Boost keeps an integer as int64 when it fits and as uint64 above
// that, so both kinds are tried. std::in_range compares without sign conversion: -1 is out of
// range for uint64_t instead of wrapping to its maximum. Whatever passes neither test, any double
// included, falls through to an error, and the target keeps its value.
template <typename Integer>
Status readInteger(const boost::json::object& object, std::string_view key, Integer& target,
                   std::string_view type) {
  const boost::json::value* value = present(object, key);
  if (value == nullptr) return {};
  if (value->is_int64() && std::in_range<Integer>(value->get_int64())) {
    target = static_cast<Integer>(value->get_int64());
    return {};
  }
  if (value->is_uint64() && std::in_range<Integer>(value->get_uint64())) {
    target = static_cast<Integer>(value->get_uint64());
    return {};
  }
  // A number of the wrong size or form is quoted in the message; for other kinds the name of the
  // kind is enough.
  if (value->is_number()) return fail(numberError(*value, key, type));
  return fail(typeError(*value, key, type));
}

}  // namespace

Result<boost::json::value> parse(std::string_view text) {
  auto prefix = parsePrefix(text);
  if (!prefix) return fail(std::move(prefix.error()));
  if (!prefix->value) return failf("unexpected end of JSON input");
  const std::string_view rest = text.substr(prefix->consumed);
  // Only white space may follow the value; the first other byte is named in the error, so "1 2"
  // reports '2'.
  const auto extra = std::ranges::find_if_not(rest, isJSONSpace);
  if (extra != rest.end()) return failf("invalid character {} after top-level value", describeByte(*extra));
  return std::move(*prefix->value);
}

Result<boost::json::value> parseFirstValue(std::string_view bytes, size_t limit) {
  // The parser never sees bytes past the limit. With a limit of 8, {"a":123456} is parsed as
  // {"a":123 and comes back incomplete.
  const std::string_view window = bytes.substr(0, std::min(limit, bytes.size()));
  auto prefix = parsePrefix(window);
  if (!prefix) return fail(std::move(prefix.error()));
  if (!prefix->value) {
    // TooLarge tells the caller that the limit cut the value off; with Other the input itself
    // ended too early.
    const ErrorKind kind = bytes.size() > limit ? ErrorKind::TooLarge : ErrorKind::Other;
    // An empty window counts as nothing but space too, so empty input gives "EOF" and a value that
    // has begun gives "unexpected EOF".
    const bool nothingButSpace = std::ranges::all_of(window, isJSONSpace);
    return fail(Error(nothingButSpace ? "EOF" : "unexpected EOF", kind));
  }
  return std::move(*prefix->value);
}

Result<const boost::json::object*> asObject(const boost::json::value& value, std::string_view what) {
  // Static, because the caller receives a pointer to it that has to stay valid after the return.
  static const boost::json::object kEmpty;
  if (value.is_null()) return &kEmpty;
  if (!value.is_object()) return failf("json: cannot unmarshal {} into {}", kindName(value), what);
  return &value.get_object();
}

Status readString(const boost::json::object& object, std::string_view key, std::string& target) {
  const boost::json::value* value = present(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return fail(typeError(*value, key, "string"));
  target = viewOf(value->get_string());
  return {};
}

Status readInt64(const boost::json::object& object, std::string_view key, int64_t& target) {
  return readInteger(object, key, target, "int64");
}

Status readUint64(const boost::json::object& object, std::string_view key, uint64_t& target) {
  return readInteger(object, key, target, "uint64");
}

Status readInt(const boost::json::object& object, std::string_view key, int& target) {
  return readInteger(object, key, target, "int");
}

Status readDouble(const boost::json::object& object, std::string_view key, double& target) {
  const boost::json::value* value = present(object, key);
  if (value == nullptr) return {};
  if (!value->is_number()) return fail(typeError(*value, key, "float64"));
  // Boost 1.81 reads a zero with a huge exponent ("0e400") as NaN; it is 0.
  if (value->is_double() && std::isnan(value->get_double())) {
    target = 0;
    return {};
  }
  // Boost reads numbers beyond the double range as infinity; Go refuses them.
  if (value->is_double() && !std::isfinite(value->get_double())) return fail(numberError(*value, key, "float64"));
  // Integers are accepted for a double field; beyond 2^53 the conversion may round to a
  // neighbouring double.
  if (value->is_int64()) {
    target = static_cast<double>(value->get_int64());
  } else if (value->is_uint64()) {
    target = static_cast<double>(value->get_uint64());
  } else {
    target = value->get_double();
  }
  return {};
}

Status readBool(const boost::json::object& object, std::string_view key, bool& target) {
  const boost::json::value* value = present(object, key);
  if (value == nullptr) return {};
  if (!value->is_bool()) return fail(typeError(*value, key, "bool"));
  target = value->get_bool();
  return {};
}

Status readTime(const boost::json::object& object, std::string_view key, Time& target) {
  const boost::json::value* value = present(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return fail(typeError(*value, key, "time"));
  auto time = parseRFC3339(viewOf(value->get_string()));
  // The parser's own message knows nothing of the key, so the field name is put in front of it.
  if (!time) return fail(Error::wrap(fmt::format("json: field {}", quote(key)), std::move(time.error())));
  target = *time;
  return {};
}

Status readStringMap(const boost::json::object& object, std::string_view key,
                     std::map<std::string, std::string>& target) {
  // Looks the key up directly rather than through present(), since here a null must clear the
  // target while an absent key must not touch it.
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return {};
  if (value->is_null()) {
    target.clear();
    return {};
  }
  if (!value->is_object()) return fail(typeError(*value, key, "map[string]string"));
  // Filled on the side and moved over at the end, so a bad member halfway through leaves the
  // target's old entries in place.
  std::map<std::string, std::string> result;
  for (const auto& member : value->get_object()) {
    std::string text;
    if (member.value().is_string()) {
      // A null member skips both branches and is stored with an empty string. Any other kind fails
      // with a path such as "labels.a".
      text = viewOf(member.value().get_string());
    } else if (!member.value().is_null()) {
      return fail(typeError(member.value(), fmt::format("{}.{}", key, viewOf(member.key())), "string"));
    }
    result.insert_or_assign(std::string(viewOf(member.key())), std::move(text));
  }
  target = std::move(result);
  return {};
}

Status readStringList(const boost::json::object& object, std::string_view key, std::vector<std::string>& target) {
  // As with the map, null and absent differ: null empties the list, absent keeps it.
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return {};
  if (value->is_null()) {
    target.clear();
    return {};
  }
  if (!value->is_array()) return fail(typeError(*value, key, "[]string"));
  const boost::json::array& array = value->get_array();
  std::vector<std::string> result;
  result.reserve(array.size());
  for (size_t index = 0; index < array.size(); ++index) {
    const boost::json::value& element = array[index];
    if (element.is_string()) {
      result.emplace_back(viewOf(element.get_string()));
    } else if (element.is_null()) {
      // A null element keeps its place as an empty string, so later elements do not shift: ["a",
      // null, "b"] gives three entries.
      result.emplace_back();
    } else {
      // The index counts from 0, so a wrong second element is reported as "addresses[1]".
      return fail(typeError(element, fmt::format("{}[{}]", key, index), "string"));
    }
  }
  target = std::move(result);
  return {};
}

// There are three outcomes: an error for a wrong kind, nullptr for an absent or null key, and
// otherwise a pointer into the given object. Callers must check both the Result and the pointer
// before they use it.
Result<const boost::json::object*> readObject(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = present(object, key);
  if (value == nullptr) return nullptr;
  if (!value->is_object()) return fail(typeError(*value, key, "object"));
  return &value->get_object();
}

Result<const boost::json::array*> readArray(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = present(object, key);
  if (value == nullptr) return nullptr;
  if (!value->is_array()) return fail(typeError(*value, key, "array"));
  return &value->get_array();
}

Status readRawJSON(const boost::json::object& object, std::string_view key, std::string& target) {
  // present() would hide a null, which has to come out as the text "null" here.
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return {};
  // Cleared only after the key was found, so an absent key keeps the old text.
  target.clear();
  Writer writer(target);
  writeValue(writer, *value);
  return {};
}

// Recurses once per nesting level; for values that came from parse the depth is bounded by
// kMaxDepth. Members are written in the order the object holds them.
void writeValue(Writer& writer, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      writer.null();
      return;
    case boost::json::kind::bool_:
      writer.boolean(value.get_bool());
      return;
    case boost::json::kind::int64:
      writer.int64(value.get_int64());
      return;
    case boost::json::kind::uint64:
      writer.uint64(value.get_uint64());
      return;
    case boost::json::kind::double_:
      writer.float64(value.get_double());
      return;
    case boost::json::kind::string:
      writer.string(viewOf(value.get_string()));
      return;
    case boost::json::kind::array:
      writer.beginArray();
      for (const boost::json::value& element : value.get_array()) writeValue(writer, element);
      writer.endArray();
      return;
    case boost::json::kind::object:
      writer.beginObject();
      for (const auto& member : value.get_object()) {
        writer.key(viewOf(member.key()));
        writeValue(writer, member.value());
      }
      writer.endObject();
      return;
  }
}

}  // namespace base::json
