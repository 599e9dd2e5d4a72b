/*
 * Checks UTF-8 decoding, the printable class and string quoting against tables of raw bytes. The
 * three build on each other: quoting leaves a printable rune as it is, writes a valid but
 * unprintable one as an escape of its code point, and writes malformed input byte by byte in hex.
 * A failed decoding or quoting case prints its input quoted, so odd bytes stay readable in the
 * test output.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

TEST(Utf8, DecodesValidSequencesAndRejectsMalformedOnes) {
  struct Case {
    std::string_view text;
    char32_t rune;
    size_t size;
  };
  // The size tells a real U+FFFD (3 bytes) from a decoding error (1 byte), as both give the same
  // rune. In C3 A9 the lead byte holds 3 and the next 0x29, so 3 * 64 + 0x29 = 0xE9.
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9x", U'\u00E9', 2},
      {"\xE4\xB8\x96", U'\u4E16', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xEF\xBF\xBD", utf8::kRuneError, 3},  // a real U+FFFD is three bytes long
      {"\xFF", utf8::kRuneError, 1},
      {"\x80", utf8::kRuneError, 1},           // stray continuation byte
      {"\xC0\xAF", utf8::kRuneError, 1},       // overlong "/"
      {"\xE0\x80\xAF", utf8::kRuneError, 1},   // overlong
      {"\xED\xA0\x80", utf8::kRuneError, 1},   // surrogate U+D800
      {"\xF4\x90\x80\x80", utf8::kRuneError, 1},  // past U+10FFFF
      {"\xE4\xB8", utf8::kRuneError, 1},       // truncated
      {"\xC3(", utf8::kRuneError, 1},          // continuation missing
      {"", utf8::kRuneError, 0},
  };
  for (const auto& c : cases) {
    const auto decoded = utf8::decodeRune(c.text);
    EXPECT_EQ(decoded.rune, c.rune) << quote(c.text);
    EXPECT_EQ(decoded.size, c.size) << quote(c.text);
  }
}

TEST(Utf8, PrintableMeansVisibleCharacters) {
  for (char32_t rune : {U' ', U'~', U'\u00E9', U'\u00A1', U'\u4E16', U'\U0001F600', U'\uFFFD',
                        U'\U0001F6DC' /* added in Unicode 15.0 */}) {
    EXPECT_TRUE(utf8::isPrintable(rune)) << static_cast<uint32_t>(rune);
  }
  // U+00A0 and U+3000 are spaces too, but the ASCII one alone counts as printable.
  for (char32_t rune : {U'\0', U'\t', U'\x7F', U'\u0085', U'\u00A0', U'\u00AD', U'\u0378' /* unassigned */,
                        U'\u200B', U'\u2028', U'\u3000', U'\uFEFF', U'\uE000', U'\U000E0001', U'\U0010FFFF'}) {
    EXPECT_FALSE(utf8::isPrintable(rune)) << static_cast<uint32_t>(rune);
  }
}

TEST(Quote, EscapesLikeGoStrconvQuote) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // The case that starts with a NUL byte passes its length, as a plain literal would end there.
  // Code points up to U+FFFF take four hex digits, higher ones eight.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"a\xFFz", R"("a\xffz")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xE4\xB8", R"("\xe4\xb8")"},
      {"\xC2\x85\xC2\xA0", R"("\u0085\u00a0")"},
      {"zero\xE2\x80\x8Bwidth", R"("zero\u200bwidth")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted);
}

}  // namespace
}  // namespace base
