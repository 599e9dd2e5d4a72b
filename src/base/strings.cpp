/*
 * Trims, splits, compares and checks text byte by byte, without regard to the locale. Trimming and
 * field splitting rest on spaceWidth, which recognises white space encoded in UTF-8, while case
 * folding touches ASCII letters only. Returned views point into the argument, so the caller's text
 * must outlive them.
 */
#include "base/strings.h"

namespace base {
namespace {

// Width of the white-space rune starting at text[i], or 0.
size_t spaceWidth(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // No multi-byte blank starts with a byte below 0xC2. A sequence cut off by the end of the text
  // counts as no space, so nothing is read past the end.
  if (c < 0xC2 || i + 1 >= text.size()) return 0;
  unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
  if (c == 0xC2 && (c1 == 0x85 || c1 == 0xA0)) return 2;
  if (i + 2 >= text.size()) return 0;
  unsigned char c2 = static_cast<unsigned char>(text[i + 2]);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
  // U+2000 to U+200A, U+2028, U+2029 and U+202F. The zero width space U+200B ends in 0x8B and is
  // left out.
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
  return 0;
}

// Width of a white-space rune ending at text[end-1], or 0.
size_t spaceWidthBefore(std::string_view text, size_t end) {
  // Steps back one to three bytes and accepts a rune only if it fills that gap exactly. For a
  // trailing C2 A0, width 1 sees A0 alone and fails, then width 2 matches.
  for (size_t width = 1; width <= 3 && width <= end; ++width) {
    size_t start = end - width;
    if (spaceWidth(text, start) == width) return width;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t w = spaceWidth(text, start);
    if (w == 0) break;
    start += w;
  }
  size_t end = text.size();
  // For blank text the first loop has already reached the end, so this one does not run.
  while (end > start) {
    size_t w = spaceWidthBefore(text, end);
    if (w == 0) break;
    end -= w;
  }
  return text.substr(start, end - start);
}

std::string_view trimRightChars(std::string_view text, std::string_view chars) {
  size_t end = text.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    size_t w = spaceWidth(text, i);
    if (w > 0) {
      i += w;
      continue;
    }
    size_t start = i;
    while (i < text.size() && spaceWidth(text, i) == 0) ++i;
    fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // A final newline ends the last line instead of opening an empty one. "a\n\nb" gives "a", ""
    // and "b", with or without a newline after it.
    start = end + 1;
  }
  return lines;
}

std::string toLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

bool hasControlCharacter(std::string_view text) {
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below 0x20
    // without this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace base
