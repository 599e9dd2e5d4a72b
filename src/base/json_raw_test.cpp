/*
 * Checks that rawMember returns a member's bytes unchanged, and that it fails on text that is not
 * one complete object.
 */
#include "base/json_raw.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base::json {
namespace {

TEST(RawMember, FindsTheMembersBytesAsWritten) {
  struct rawCase {
    std::string text;
    std::optional<std::string> want;
  };
  // Covers brackets and commas inside strings, a repeated key, a key written with an escape, and
  // an absent key as opposed to a null.
  const rawCase cases[] = {
      {R"({"p":{"tail":5.0}})", R"({"tail":5.0})"},
      {" {\n \"a\" : [1, {\"p\": 0}] , \"p\" :\t1e2 \n} ", "1e2"},
      {R"({"a":"}\"{","p":"x,y"})", R"("x,y")"},
      {R"({"p":1,"p":[2]})", "[2]"},
      {R"({"\u0070":true})", "true"},
      {R"({"p":null})", "null"},
      {R"({"q":1})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const rawCase& c : cases) {
    auto found = rawMember(c.text, "p");
    ASSERT_TRUE(found) << c.text << ": " << found.error().message();
    EXPECT_EQ(*found, c.want) << c.text;
  }
}

TEST(RawMember, RefusesWhatIsNotOneObject) {
  // The last three fail at different points: text after the closing brace, a name without a colon,
  // and a string that never closes.
  for (const char* text : {"", "null", "[1]", R"({"p":1)", R"({"p":1} x)", R"({"p"})", R"({"p":"open})"}) {
    EXPECT_FALSE(rawMember(text, "p")) << text;
  }
}

}  // namespace
}  // namespace base::json
