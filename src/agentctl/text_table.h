// Aligned text tables for a terminal or a pipe. Cells are shown with their
// control characters escaped, so text from the Manager cannot move the
// cursor or recolour the screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agentctl {

enum class tone { plain, good, warning, bad };

// Colours only when asked (the output is a terminal).
std::string paint(std::string_view text, tone t, bool colour);

// The text with control characters and DEL written as \xHH.
std::string printable(std::string_view text);

class textTable {
 public:
  explicit textTable(std::vector<std::string> header) : header_(std::move(header)) {}

  struct cell {
    std::string text;
    tone t = tone::plain;
  };
  void addRow(std::vector<cell> row) { rows_.push_back(std::move(row)); }
  bool empty() const { return rows_.empty(); }

  // Each line starts with `indent`; columns are two blanks apart and the
  // last one is not padded.
  std::string render(std::string_view indent, bool colour) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<cell>> rows_;
};

}  // namespace agentctl
