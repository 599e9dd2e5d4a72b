/*
 * Checks the escaping rune by rune through a table of inputs, and that the appending form keeps
 * what the string already held.
 */
#include "dev-manager/html_escape.h"

#include <gtest/gtest.h>

namespace devmanager {
namespace {

using namespace std::string_literals;

TEST(HtmlEscape, AgentTextCannotOpenMarkup) {
  struct testCase {
    std::string in;
    std::string out;
  };
  // An existing "&amp;" is escaped again, since input is taken as plain text. Each undecodable
  // byte gives its own U+FFFD, so two bad bytes give two. The s suffix keeps the text after the
  // embedded NUL.
  for (const auto& c : std::vector<testCase>{
           {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
           {R"(" onmouseover="x)", "&quot; onmouseover=&quot;x"},
           {"it's", "it&#39;s"},
           {"a & b &amp;", "a &amp; b &amp;amp;"},
           {"plain host-1.example", "plain host-1.example"},
           {"Zürich 東京 \xEF\xBF\xBD", "Zürich 東京 \xEF\xBF\xBD"},
           {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
           {"nul\0bell\x07" "del\x7F"s, "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD" "del\xEF\xBF\xBD"},
           {"c1 \xC2\x9B", "c1 \xEF\xBF\xBD"},
           {"bad \xFF\xC3", "bad \xEF\xBF\xBD\xEF\xBF\xBD"},
           {"", ""},
       }) {
    EXPECT_EQ(htmlEscape(c.in), c.out) << c.in;
  }
}

TEST(HtmlEscape, AppendsAfterWhatIsThere) {
  std::string out = "<td>";
  appendHtmlEscaped(out, "<b>");
  EXPECT_EQ(out, "<td>&lt;b&gt;");
}

}  // namespace
}  // namespace devmanager
