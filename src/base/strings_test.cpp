/*
 * Checks the string helpers on multi-byte white space, mixed case, empty results and control
 * bytes, with non-ASCII text spelled as raw UTF-8 bytes.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Strings, TrimSpaceHandlesUnicodeBlanks) {
  EXPECT_EQ(trimSpace("  a b \n"), "a b");
  EXPECT_EQ(trimSpace("\t\r\v\f"), "");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(trimSpace("\xE2\x80\xA8y\xE2\x80\x8B"), "y\xE2\x80\x8B");  // U+200B is not a space
  // The two bytes of an accented letter must survive, although the last one lies in the range of
  // continuation bytes that blanks use.
  EXPECT_EQ(trimSpace("h\xC3\xA9"), "h\xC3\xA9");
}

TEST(Strings, FieldsLinesAndCase) {
  auto fields = splitFields("  running\nExited  RUNNING \t");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1], "Exited");
  EXPECT_TRUE(equalFoldASCII(fields[2], "running"));
  EXPECT_EQ(splitLines("a\n\nb\n").size(), 3u);
  EXPECT_EQ(toLowerASCII("No Such Object"), "no such object");
  EXPECT_EQ(trimRightChars("https://m///", "/"), "https://m");
  EXPECT_EQ(trimRightChars("///", "/"), "");
}

TEST(Strings, ControlCharactersIncludeNulAndDel) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool control;
  };
  // The s suffix keeps the text after the NUL. Blank and '~' are the first and last printable
  // ASCII characters, so they mark the edges of what passes.
  const Case cases[] = {
      {"", false},           {"victim-db", false},   {"caf\xC3\xA9 / x", false}, {"/mnt/..\0/etc"s, true},
      {"a\nb", true},        {"tab\there", true},    {"del\x7F", true},          {"\x1F", true},
      {" ~", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasControlCharacter(c.text), c.control) << c.text;
}

}  // namespace
}  // namespace base
