/*
 * Renders flag descriptions as a Markdown table, one row per flag in the order given. Text taken
 * from a flag passes through cell on its way in, so a stray bar or line break cannot shift the
 * four columns.
 */
#include "flagdoc/readme_table.h"

#include <fmt/format.h>

namespace flagdoc {
namespace {

// A table cell: "|" would end it and a line break would end the row.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string code(std::string_view text) { return "`" + cell(text) + "`"; }

// The note wins over the value. With neither, an empty placeholder means a switch and shows false,
// while a flag that takes a value gets an empty cell.
std::string defaultCell(const flagDoc& flag) {
  if (!flag.defaultNote.empty()) return cell(flag.defaultNote);
  if (!flag.defaultValue.empty()) return code(flag.defaultValue);
  if (flag.placeholder.empty()) return code("false");
  return "";
}

}  // namespace

std::string renderReadmeTable(std::span<const flagDoc> flags) {
  std::string out = "| Flag | Default | Environment | Meaning |\n|---|---|---|---|\n";
  for (const auto& flag : flags) {
    std::string name = code("--" + flag.name);
    if (!flag.placeholder.empty()) name += " *" + cell(flag.placeholder) + "*";
    out += fmt::format("| {} | {} | {} | {} |\n", name, defaultCell(flag),
                       flag.environment.empty() ? "" : code(flag.environment), cell(flag.help));
  }
  return out;
}

}  // namespace flagdoc
