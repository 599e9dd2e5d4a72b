// UTF-8 decoding and the "printable" character class shared by string quoting
// and the log line format.
#pragma once

#include <cstddef>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kRuneError = U'\uFFFD';

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed, at least 1 for non-empty input
};

// Decodes the sequence at the start of text. Invalid, overlong, surrogate or
// truncated sequences yield {kRuneError, 1} so that callers can report the
// offending byte; empty text yields {kRuneError, 0}.
DecodedRune decodeRune(std::string_view text);

// Letters, marks, numbers, punctuation, symbols (Unicode 15.0 general
// categories L, M, N, P, S) and the ASCII space. Everything else, including
// other spaces, format characters and unassigned code points, is not.
bool isPrintable(char32_t rune);

}  // namespace base::utf8
