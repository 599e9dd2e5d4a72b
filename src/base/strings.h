// Small string helpers with the semantics the wire formats expect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Trims Unicode white space (ASCII blanks, U+0085, U+00A0 and the other
// space separators) from both ends.
std::string_view trimSpace(std::string_view text);
std::string_view trimRightChars(std::string_view text, std::string_view chars);
// Splits at runs of white space; no empty words.
std::vector<std::string_view> splitFields(std::string_view text);
std::vector<std::string_view> splitLines(std::string_view text);
std::string toLowerASCII(std::string_view text);
bool equalFoldASCII(std::string_view a, std::string_view b);
bool isBlank(std::string_view text);
// True when the text holds NUL, another C0 control character or DEL: such
// text must never name a host object (a C string cuts at NUL, a control
// character changes what a log line or a listing says).
bool hasControlCharacter(std::string_view text);
// True when the text holds NUL: a C string made of it would end early.
bool hasNul(std::string_view text);

}  // namespace base
