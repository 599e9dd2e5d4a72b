/*
 * Renders rows of toned cells as aligned columns, and provides the colouring and escaping that
 * text outside tables uses too. Rendering escapes the cells first, then measures them, then pads,
 * and colours last. That order matters: escaping lengthens text, and colour codes must not count
 * as width.
 */
#include "agentctl/text_table.h"

#include <algorithm>

#include <fmt/format.h>

namespace agentctl {
namespace {

// Columns are measured in code points: good enough for names and errors.
size_t displayWidth(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Skips UTF-8 continuation bytes, which have the form 10xxxxxx: a two-byte "é" counts as 1.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

const char* colourCode(tone t) {
  switch (t) {
    case tone::good:
      return "\x1b[32m";
    case tone::warning:
      return "\x1b[33m";
    case tone::bad:
      return "\x1b[31m";
    case tone::plain:
      break;
  }
  return "";
}

}  // namespace

std::string paint(std::string_view text, tone t, bool colour) {
  if (!colour || t == tone::plain) return std::string(text);
  return std::string(colourCode(t)) + std::string(text) + "\x1b[0m";
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A newline becomes the four characters \x0a, so it cannot break a row. Bytes from 0x80 up
    // pass through, keeping UTF-8 whole; a signed char would make them negative and escape them.
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string textTable::render(std::string_view indent, bool colour) const {
  std::vector<std::vector<cell>> lines;
  std::vector<cell> header;
  for (const auto& title : header_) header.push_back({title});
  lines.push_back(std::move(header));
  for (const auto& row : rows_) {
    std::vector<cell> safe;
    for (const auto& c : row) safe.push_back({printable(c.text), c.t});
    lines.push_back(std::move(safe));
  }
  std::vector<size_t> widths(header_.size(), 0);
  for (const auto& line : lines) {
    // Cells beyond the header's columns are ignored, and short rows are allowed.
    for (size_t i = 0; i < line.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], displayWidth(line[i].text));
    }
  }
  std::string out;
  for (const auto& line : lines) {
    out += indent;
    for (size_t i = 0; i < line.size() && i < widths.size(); ++i) {
      std::string text = line[i].text;
      // Pads to the column's width plus two blanks between columns: "ok" in a column 6 wide gets 6
      // - 2 + 2 = 6 blanks. The last cell gets none.
      if (i + 1 < line.size()) text.append(widths[i] - displayWidth(text) + 2, ' ');
      out += paint(text, line[i].t, colour);
    }
    // A blank last cell leaves no trailing blanks.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out.push_back('\n');
  }
  return out;
}

}  // namespace agentctl
