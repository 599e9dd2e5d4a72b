/*
 * Pins the writer's exact output bytes, since a changed byte would also change what is signed or
 * sent. Tables of input and expected text cover string escaping, floats and times. One sample
 * record is written by a shared function in both styles, so the compact and the indented text come
 * from the same calls. Most tests give a Writer a fresh string and compare the whole result, while
 * the quoting and float tables call the free functions directly.
 */
#include "base/json_writer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace base::json {
namespace {

using namespace std::string_view_literals;

// One row of the quoting table; the name is printed when the row fails.
struct QuoteCase {
  std::string_view name;
  std::string_view input;
  std::string_view expected;
};

const QuoteCase kQuoteCases[] = {
    {"empty", ""sv, R"("")"sv},
    {"plain ASCII and DEL", "a b~\x7f"sv, "\"a b~\x7f\""sv},
    {"quote and backslash", R"(say "hi" \ bye)"sv, R"("say \"hi\" \\ bye")"sv},
    {"short escapes", "\b\f\n\r\t"sv, R"("\b\f\n\r\t")"sv},
    {"other control bytes", "\x00\x01\x0b\x1b\x1f"sv, R"("\u0000\u0001\u000b\u001b\u001f")"sv},
    {"html characters", "<a href=x>&amp;"sv, R"("\u003ca href=x\u003e\u0026amp;")"sv},
    {"line and paragraph separators", "a\u2028b\u2029c"sv, R"("a\u2028b\u2029c")"sv},
    {"valid multi-byte", "é€😀\u2027\u202a"sv, "\"é€😀\u2027\u202a\""sv},
    {"U+FFFD itself", "\xEF\xBF\xBD"sv, "\"\xEF\xBF\xBD\""sv},
    {"highest code point and last before surrogates", "\xF4\x8F\xBF\xBF\xED\x9F\xBF"sv,
     "\"\xF4\x8F\xBF\xBF\xED\x9F\xBF\""sv},
    {"invalid byte", "a\xFF" "b"sv, "\"a\xEF\xBF\xBD" "b\""sv},
    {"stray continuation byte", "\x80"sv, "\"\xEF\xBF\xBD\""sv},
    {"overlong two-byte", "\xC0\xAF"sv, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""sv},
    {"overlong three-byte", "\xE0\x80\xAF"sv, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""sv},
    {"encoded surrogate", "\xED\xA0\x80"sv, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""sv},
    {"above U+10FFFF", "\xF4\x90\x80\x80"sv, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""sv},
    {"sequence cut at the end", "x\xF0\x9F\x98"sv, "\"x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""sv},
    {"sequence cut by ASCII", "\xE2\x82<"sv, "\"\xEF\xBF\xBD\xEF\xBF\xBD\\u003c\""sv},
};

TEST(JsonQuoteString, EscapesLikeGo) {
  for (const QuoteCase& c : kQuoteCases) {
    EXPECT_EQ(quoteString(c.input), c.expected) << c.name;
  }
}

// Names pass through the same escaping as values: here '<' becomes an escape and the invalid byte
// becomes U+FFFD.
TEST(JsonQuoteString, KeysAreEscapedToo) {
  std::string out;
  Writer writer(out);
  writer.beginObject();
  writer.field("a<\xFF", "v");
  writer.endObject();
  EXPECT_EQ(out, "{\"a\\u003c\xEF\xBF\xBD\":\"v\"}");
}

struct FloatCase {
  double input;
  std::string_view expected;
};

TEST(JsonFloat, FormatsLikeGo) {
  // The rows sit on both sides of each change of format: 1e20 is written out in full and 1e21 is
  // not, 1e-6 is plain and 1e-7 has an exponent. The largest and the smallest positive double
  // cover three-digit exponents, which lose no digit.
  const FloatCase cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123456789.0, "123456789"},
      {12345678.9, "12345678.9"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the binary value's exact digits.
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      // JSON has no NaN or infinity.
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {-std::numeric_limits<double>::infinity(), "0"},
  };
  for (const FloatCase& c : cases) {
    std::string out;
    appendFloat(out, c.input);
    EXPECT_EQ(out, c.expected) << "input " << c.input;
  }
}

TEST(JsonWriter, IntegersAtTheirLimits) {
  std::string out;
  Writer writer(out);
  writer.beginArray();
  // Both signed limits and the unsigned maximum are the longest texts of their kind; the last
  // would not fit in an int64_t.
  writer.int64(std::numeric_limits<int64_t>::max());
  writer.int64(std::numeric_limits<int64_t>::min());
  writer.uint64(std::numeric_limits<uint64_t>::max());
  writer.int64(0);
  writer.endArray();
  EXPECT_EQ(out, "[9223372036854775807,-9223372036854775808,18446744073709551615,0]");
}

TEST(JsonWriter, FieldOverloadsPickTheRightType) {
  std::string out;
  Writer writer(out);
  writer.beginObject();
  writer.field("int", -7);
  // Above the int32_t maximum, so a detour through a signed 32-bit type would show up as a
  // negative number.
  writer.field("uint32", uint32_t{4000000000});
  writer.field("size", size_t{12});
  // The integer template excludes bool; otherwise this could come out as 1.
  writer.field("bool", true);
  // A literal must reach the const char* overload: through the bool one it would be written as
  // true.
  writer.field("chars", "text");
  writer.field("string", std::string("s"));
  writer.field("double", 0.5);
  writer.endObject();
  EXPECT_EQ(out, R"({"int":-7,"uint32":4000000000,"size":12,"bool":true,"chars":"text","string":"s","double":0.5})");
}

// A nested record touching every kind of value and the empty containers.
void writeSampleRecord(Writer& writer) {
  writer.beginObject();
  writer.field("name", "web");
  writer.field("count", 3);
  // Given out of order on purpose: the output must be sorted by byte value, which puts the capital
  // R of "Rack" before "app" and "zone".
  writer.field("labels", std::map<std::string, std::string>{{"zone", "b"}, {"Rack", "7"}, {"app", "x"}});
  writer.field("capabilities", std::map<std::string, std::string>{});
  writer.field("addresses", std::vector<std::string>{});
  writer.field("ports", std::vector<std::string>{"80", "443"});
  writer.key("nested");
  writer.beginObject();
  // The array mixes a filled object, an empty object, an empty array and a null, so commas are
  // checked after each kind of closing bracket.
  writer.key("items");
  writer.beginArray();
  writer.beginObject();
  writer.field("ok", false);
  writer.endObject();
  writer.beginObject();
  writer.endObject();
  writer.beginArray();
  writer.endArray();
  writer.null();
  writer.endArray();
  writer.endObject();
  // The blank after the comma shows that raw text is copied unchanged, in both styles.
  writer.rawField("payload", R"({"kept":[1, 2]})");
  // Empty raw text must still give the key a value, so null is expected.
  writer.rawField("missing", "");
  writer.field("at", Time{});
  writer.endObject();
}

TEST(JsonWriter, CompactRecord) {
  std::string out;
  Writer writer(out);
  writeSampleRecord(writer);
  // The only blank in the expected text is the one inside the raw payload; the writer adds none of
  // its own in this style.
  EXPECT_EQ(out,
            R"({"name":"web","count":3,"labels":{"Rack":"7","app":"x","zone":"b"},"capabilities":{},)"
            R"("addresses":[],"ports":["80","443"],"nested":{"items":[{"ok":false},{},[],null]},)"
            R"("payload":{"kept":[1, 2]},"missing":null,"at":"0001-01-01T00:00:00Z"})");
}

TEST(JsonWriter, IndentedRecordMatchesMarshalIndent) {
  std::string out;
  Writer writer(out, Style::Indented);
  writeSampleRecord(writer);
  // The raw string starts right at the brace and ends right after the last one, because the writer
  // puts no line break before or after a top-level value. Empty containers stay on one line, and
  // the payload keeps its own layout instead of being indented.
  EXPECT_EQ(out, R"({
  "name": "web",
  "count": 3,
  "labels": {
    "Rack": "7",
    "app": "x",
    "zone": "b"
  },
  "capabilities": {},
  "addresses": [],
  "ports": [
    "80",
    "443"
  ],
  "nested": {
    "items": [
      {
        "ok": false
      },
      {},
      [],
      null
    ]
  },
  "payload": {"kept":[1, 2]},
  "missing": null,
  "at": "0001-01-01T00:00:00Z"
})");
}

TEST(JsonWriter, AppendsToExistingTextAndWritesTopLevelScalars) {
  // Existing text must survive, and a value outside any container gets no line break even in the
  // indented style.
  std::string out = "prefix ";
  Writer writer(out, Style::Indented);
  writer.string("a&b");
  EXPECT_EQ(out, R"(prefix "a\u0026b")");

  std::string empty;
  Writer emptyObject(empty, Style::Indented);
  emptyObject.beginObject();
  emptyObject.endObject();
  EXPECT_EQ(empty, "{}");
}

TEST(JsonWriter, Times) {
  constexpr int64_t kSeconds = 1715000000;  // 2024-05-06T12:53:20Z
  // A Time is given here as seconds, nanoseconds and offset from UTC in seconds. The seconds count
  // in UTC and the offset only shifts the printed clock: 12:53:20 at +02:00 reads 14:53:20, and at
  // -05:30 it reads 07:23:20. The fractions show that trailing zeros go (120000000 becomes .12)
  // while leading ones stay (1 becomes .000000001).
  const struct {
    Time time;
    std::string_view expected;
  } cases[] = {
      {Time{}, R"("0001-01-01T00:00:00Z")"},
      {Time{kSeconds, 0, 0}, R"("2024-05-06T12:53:20Z")"},
      {Time{kSeconds, 120000000, 0}, R"("2024-05-06T12:53:20.12Z")"},
      {Time{kSeconds, 1, 0}, R"("2024-05-06T12:53:20.000000001Z")"},
      {Time{kSeconds, 500000000, 2 * 3600}, R"("2024-05-06T14:53:20.5+02:00")"},
      {Time{kSeconds, 0, -(5 * 3600 + 30 * 60)}, R"("2024-05-06T07:23:20-05:30")"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer writer(out);
    writer.time(c.time);
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
}  // namespace base::json
