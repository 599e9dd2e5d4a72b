/*
 * Exercises the reader in two layers: first parse and parseFirstValue on raw text, then the typed
 * readers on parsed objects. Most reader tests go through decodeSample, which fills a Sample whose
 * preset values show whether a field was written, cleared or left alone. Error messages are
 * compared in full, so a change of wording in the reader has to be made here too.
 */
#include "base/json_reader.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace base::json {
namespace {

using namespace std::string_view_literals;

// Returns a value, so it cannot use ASSERT, which returns nothing. A failed parse is recorded and
// the test goes on with an empty object. The error is read only when the check fails, as gtest
// skips the streamed message otherwise.
boost::json::object parseObject(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().message();
  return value && value->is_object() ? value->get_object() : boost::json::object{};
}

TEST(JsonParse, OneValueWithSurroundingSpace) {
  auto value = parse(" \t\r\n{\"a\": [1, \"x\"]} \n");
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(value->at("a").at(1).as_string(), "x");
}

TEST(JsonParse, Errors) {
  // The first rows are cut short, the middle ones have something after a complete value, and the
  // last ones are broken inside it. The offset is that of the byte the parser stopped at: in
  // [1,,2] the second comma is byte 3, counting from 0.
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"[1] x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{}\x01", "invalid character '\\x01' after top-level value"},
      {"x", "invalid JSON at offset 0: syntax error"},
      {"[1,,2]", "invalid JSON at offset 3: syntax error"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().message(), c.message) << c.text;
  }
}

TEST(JsonParse, InvalidUTF8BecomesReplacementCharacter) {
  // The literal is split after \xAF because a hex escape takes in every hex digit that follows,
  // and the b would become part of it. The bad bytes stand in a key, in a string inside an array,
  // and in a key of a nested object, so the repair has to reach every level.
  auto value = parse("{\"k\xFF\": [\"a\xC0\xAF" "b\", {\"\xED\xA0\x80\": \"ok\"}]}");
  ASSERT_TRUE(value.has_value()) << value.error().message();
  const boost::json::object& object = value->as_object();
  ASSERT_EQ(object.size(), 1u);
  const boost::json::array& list = object.at("k\xEF\xBF\xBD").as_array();
  // C0 AF is an overlong form, and neither byte is valid alone, so two replacement characters come
  // out.
  EXPECT_EQ(list.at(0).as_string(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  // ED A0 80 would encode a surrogate, which UTF-8 forbids; its three bytes become three
  // replacement characters, not one.
  EXPECT_EQ(list.at(1).at("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD").as_string(), "ok");
}

TEST(JsonParse, ReadsBackWhatTheWriterWrote) {
  // Covers escapes and control characters, the characters that matter in HTML and JavaScript, text
  // beyond ASCII, and bad bytes. Only the bad bytes read back differently from what was written.
  const struct {
    std::string_view written;
    std::string_view read;
  } cases[] = {
      {"plain", "plain"},
      {"\"\\\b\f\n\r\t\x01\x7f", "\"\\\b\f\n\r\t\x01\x7f"},
      {"<>&\u2028\u2029é€😀", "<>&\u2028\u2029é€😀"},
      {"x\xFF\xC0\xAF", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto value = parse(quoteString(c.written));
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(std::string_view(value->as_string()), c.read);
  }
}

TEST(JsonParseFirstValue, IgnoresWhatFollowsTheValue) {
  const struct {
    std::string_view bytes;
    size_t limit;
    // In the third row the limit of 7 ends exactly at the closing bracket: two spaces and the five
    // bytes of ["x"]. In the last row the window is "123", and a number that ends with its window
    // counts as complete.
    std::string_view expected;  // the value written compactly
  } cases[] = {
      {R"({"a":1} trailing garbage)", 1000, R"({"a":1})"},
      {R"({"a":1}{"b":2})", 1000, R"({"a":1})"},
      {R"(  ["x"]  )", 7, R"(["x"])"},
      {"12345", 3, "123"},
  };
  for (const auto& c : cases) {
    auto value = parseFirstValue(c.bytes, c.limit);
    ASSERT_TRUE(value.has_value()) << c.bytes << ": " << value.error().message();
    std::string out;
    Writer writer(out);
    writeValue(writer, *value);
    EXPECT_EQ(out, c.expected) << c.bytes;
  }
}

TEST(JsonParseFirstValue, ValueCutOffByTheLimit) {
  // The window of 8 bytes is {"a":123, so the object is still open, and the input goes on behind
  // it.
  auto cut = parseFirstValue(R"({"a":123456})", 8);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
  EXPECT_TRUE(cut.error().is(ErrorKind::TooLarge));

  // Also incomplete, but the input is shorter than the limit, so the kind must not be TooLarge.
  auto shortInput = parseFirstValue(R"({"a")", 100);
  ASSERT_FALSE(shortInput.has_value());
  EXPECT_EQ(shortInput.error().message(), "unexpected EOF");
  EXPECT_FALSE(shortInput.error().is(ErrorKind::TooLarge));

  auto empty = parseFirstValue(" \n", 100);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "EOF");

  // A syntax error is reported as such, not as an early end, even though the array was never
  // closed.
  auto broken = parseFirstValue("[1,}", 100);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "invalid JSON at offset 3: syntax error");
}

// A record decoded the way the codecs do it.
struct Sample {
  std::string id = "default";
  int64_t size = -1;
  int cores = -1;
  bool enabled = true;
  double ratio = 0.5;
  Time expires;
  std::map<std::string, std::string> labels = {{"old", "1"}};
  std::vector<std::string> addresses = {"old"};
};

// Stops at the first field that fails. Fields read before it keep their new values, so a failed
// decode can leave the sample partly filled.
Status decodeSample(const boost::json::object& object, Sample& sample) {
  if (auto s = readString(object, "id", sample.id); !s) return s;
  if (auto s = readInt64(object, "size", sample.size); !s) return s;
  if (auto s = readInt(object, "cores", sample.cores); !s) return s;
  if (auto s = readBool(object, "enabled", sample.enabled); !s) return s;
  if (auto s = readDouble(object, "ratio", sample.ratio); !s) return s;
  if (auto s = readTime(object, "expires", sample.expires); !s) return s;
  if (auto s = readStringMap(object, "labels", sample.labels); !s) return s;
  return readStringList(object, "addresses", sample.addresses);
}

TEST(JsonRead, FullRecord) {
  Sample sample;
  // Sizes sit at the edges of their types: the lowest int64 and the highest int. The ratio is
  // written as an integer, a label and an address are null, and the unknown key holds nested data
  // that must be passed over.
  auto status = decodeSample(parseObject(R"({
    "id": "srv-1", "size": -9223372036854775808, "cores": 2147483647, "enabled": false,
    "ratio": 3, "expires": "2024-05-06T14:53:20.5+02:00",
    "labels": {"b": "2", "a": null}, "addresses": ["10.0.0.1", null],
    "unknown": {"deep": [1, 2]}})"),
                             sample);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(sample.id, "srv-1");
  EXPECT_EQ(sample.size, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(sample.cores, 2147483647);
  EXPECT_FALSE(sample.enabled);
  EXPECT_EQ(sample.ratio, 3.0);
  // The offset of +02:00 must survive; the time is not turned into UTC.
  EXPECT_EQ(formatRFC3339Nano(sample.expires), "2024-05-06T14:53:20.5+02:00");
  // The null label is kept as an entry with empty text, not dropped.
  EXPECT_EQ(sample.labels, (std::map<std::string, std::string>{{"a", ""}, {"b", "2"}}));
  EXPECT_EQ(sample.addresses, (std::vector<std::string>{"10.0.0.1", ""}));
}

TEST(JsonRead, AbsentOrNullLeavesScalarsAndEmptiesCollections) {
  Sample absent;
  ASSERT_TRUE(decodeSample(parseObject(R"({"other": 1})"), absent).has_value());
  EXPECT_EQ(absent.id, "default");
  EXPECT_EQ(absent.size, -1);
  EXPECT_TRUE(absent.enabled);
  // The preset label and address are still there, as an absent key leaves collections alone too.
  EXPECT_EQ(absent.labels.size(), 1u);
  EXPECT_EQ(absent.addresses.size(), 1u);

  Sample nulls;
  ASSERT_TRUE(decodeSample(parseObject(R"({"id": null, "size": null, "cores": null, "enabled": null,
      "ratio": null, "expires": null, "labels": null, "addresses": null})"),
                           nulls)
                  .has_value());
  EXPECT_EQ(nulls.id, "default");
  EXPECT_EQ(nulls.size, -1);
  EXPECT_EQ(nulls.cores, -1);
  EXPECT_TRUE(nulls.enabled);
  EXPECT_EQ(nulls.ratio, 0.5);
  EXPECT_TRUE(nulls.expires.isZero());
  // Here null and absent part ways: the same null that left the scalars above unchanged empties
  // the collections.
  EXPECT_TRUE(nulls.labels.empty());
  EXPECT_TRUE(nulls.addresses.empty());
}

TEST(JsonRead, WrongTypesNameTheKey) {
  // Each row sets a single key, so the other readers see an absent key and succeed, and the
  // message can only come from the field under test. The integer rows go one past a limit, such as
  // 2147483648 for int, or use a form that is refused: 1e2 parses as a double and shows as 100.0.
  const struct {
    std::string_view json;
    std::string_view message;
  } cases[] = {
      {R"({"id": 5})", R"(json: cannot unmarshal number into field "id" of type string)"},
      {R"({"size": "1"})", R"(json: cannot unmarshal string into field "size" of type int64)"},
      {R"({"size": 3.0})", R"(json: cannot unmarshal number 3.0 into field "size" of type int64)"},
      {R"({"size": 1e2})", R"(json: cannot unmarshal number 100.0 into field "size" of type int64)"},
      {R"({"size": 9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "size" of type int64)"},
      {R"({"cores": 2147483648})", R"(json: cannot unmarshal number 2147483648 into field "cores" of type int)"},
      {R"({"cores": -2147483649})", R"(json: cannot unmarshal number -2147483649 into field "cores" of type int)"},
      {R"({"enabled": "true"})", R"(json: cannot unmarshal string into field "enabled" of type bool)"},
      {R"({"ratio": 1e400})", R"(json: cannot unmarshal number inf into field "ratio" of type float64)"},
      {R"({"ratio": [1]})", R"(json: cannot unmarshal array into field "ratio" of type float64)"},
      {R"({"expires": 5})", R"(json: cannot unmarshal number into field "expires" of type time)"},
      {R"({"expires": "yesterday"})", R"(json: field "expires": parsing time "yesterday": not RFC 3339)"},
      {R"({"labels": []})", R"(json: cannot unmarshal array into field "labels" of type map[string]string)"},
      {R"({"labels": {"a": 1}})", R"(json: cannot unmarshal number into field "labels.a" of type string)"},
      {R"({"addresses": "10.0.0.1"})", R"(json: cannot unmarshal string into field "addresses" of type []string)"},
      {R"({"addresses": ["a", true]})", R"(json: cannot unmarshal bool into field "addresses[1]" of type string)"},
  };
  for (const auto& c : cases) {
    // A new sample for each row, so nothing carries over from the row before.
    Sample sample;
    auto status = decodeSample(parseObject(c.json), sample);
    ASSERT_FALSE(status.has_value()) << c.json;
    EXPECT_EQ(status.error().message(), c.message);
  }
}

TEST(JsonRead, UnsignedAndDoubleRanges) {
  auto object = parseObject(R"({"max": 18446744073709551615, "negative": -1, "fraction": 0.25})");
  uint64_t max = 0;
  ASSERT_TRUE(readUint64(object, "max", max).has_value());
  EXPECT_EQ(max, std::numeric_limits<uint64_t>::max());
  double asDouble = 0;
  ASSERT_TRUE(readDouble(object, "max", asDouble).has_value());
  // 2^64-1 has no exact double. The reader's conversion and this literal both round to 2^64, so
  // the two compare equal.
  EXPECT_EQ(asDouble, 18446744073709551615.0);

  // Starts at 7 so that the last check can show a refused number leaves the target untouched.
  uint64_t negative = 7;
  auto status = readUint64(object, "negative", negative);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), R"(json: cannot unmarshal number -1 into field "negative" of type uint64)");
  EXPECT_EQ(negative, 7u);

  double fraction = 0;
  ASSERT_TRUE(readDouble(object, "fraction", fraction).has_value());
  EXPECT_EQ(fraction, 0.25);

  // Zero stays zero however large its exponent (Boost alone makes it NaN).
  auto zeros = parseObject(R"({"a": 0e400, "b": -0.0E999})");
  for (const char* key : {"a", "b"}) {
    // Starts at 1, since a target that began at 0 would pass even if nothing were written.
    double zero = 1;
    ASSERT_TRUE(readDouble(zeros, key, zero).has_value()) << key;
    EXPECT_EQ(zero, 0.0) << key;
  }
}

TEST(JsonRead, NestedObjectsAndArrays) {
  auto object = parseObject(R"({"server": {"id": "s1"}, "none": null, "list": [{"id": "a"}], "bad": 1})");
  auto server = readObject(object, "server");
  ASSERT_TRUE(server.has_value());
  // Has to stop the test on failure, because the next lines dereference the pointer. In **server
  // the first star opens the Result and the second follows the pointer into object.
  ASSERT_NE(*server, nullptr);
  std::string id;
  ASSERT_TRUE(readString(**server, "id", id).has_value());
  EXPECT_EQ(id, "s1");

  // An explicit null and a missing key must look the same to the caller: success with nullptr.
  for (std::string_view key : {"none", "absent"}) {
    auto missing = readObject(object, key);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, nullptr) << key;
  }
  auto list = readArray(object, "list");
  ASSERT_TRUE(list.has_value());
  ASSERT_NE(*list, nullptr);
  EXPECT_EQ((*list)->size(), 1u);

  auto wrongObject = readObject(object, "bad");
  ASSERT_FALSE(wrongObject.has_value());
  EXPECT_EQ(wrongObject.error().message(), R"(json: cannot unmarshal number into field "bad" of type object)");
  auto wrongArray = readArray(object, "server");
  ASSERT_FALSE(wrongArray.has_value());
  EXPECT_EQ(wrongArray.error().message(), R"(json: cannot unmarshal object into field "server" of type array)");
}

TEST(JsonRead, AsObject) {
  const struct {
    std::string_view json;
    size_t size;
  } objects[] = {{R"({"a": 1})", 1}, {"null", 0}};
  // A null counts as an object without members, so decoding it leaves every field as it was.
  for (const auto& c : objects) {
    auto value = parse(c.json);
    ASSERT_TRUE(value.has_value());
    auto object = asObject(*value, "server agent state");
    ASSERT_TRUE(object.has_value()) << c.json;
    EXPECT_EQ((*object)->size(), c.size) << c.json;
  }

  auto array = parse("[]");
  ASSERT_TRUE(array.has_value());
  auto fromArray = asObject(*array, "server agent state");
  ASSERT_FALSE(fromArray.has_value());
  // The caller's name for the value ends the message, as there is no key to report at the top
  // level.
  EXPECT_EQ(fromArray.error().message(), "json: cannot unmarshal array into server agent state");
}

TEST(JsonRead, RawJSONIsReencodedCompactly) {
  auto object = parseObject(R"({"raw": {"z": [1, 2.50, -0.0, "x<y"], "a": null, "big": 18446744073709551615},
                                "nothing": null})");
  // Starts with old text to show that the result replaces it rather than following it.
  std::string raw = "previous";
  ASSERT_TRUE(readRawJSON(object, "raw", raw).has_value());
  // White space goes, member order stays, 2.50 is shortened to 2.5, the sign of -0.0 is kept, and
  // < is escaped by the writer.
  EXPECT_EQ(raw, R"({"z":[1,2.5,-0,"x\u003cy"],"a":null,"big":18446744073709551615})");

  ASSERT_TRUE(readRawJSON(object, "nothing", raw).has_value());
  EXPECT_EQ(raw, "null");

  ASSERT_TRUE(readRawJSON(object, "absent", raw).has_value());
  // The text is still that of the read before, as an absent key writes nothing.
  EXPECT_EQ(raw, "null");
}

TEST(JsonRead, DuplicateKeysKeepTheLast) {
  std::string id;
  // The parsed object is a temporary that lives to the end of this statement; id holds its own
  // copy, so it can be checked afterwards.
  ASSERT_TRUE(readString(parseObject(R"({"id": "first", "id": "second"})"), "id", id).has_value());
  EXPECT_EQ(id, "second");
}

}  // namespace
}  // namespace base::json
