#include "operations/wireguard_dump.h"

#include <vector>

namespace operations {
namespace {

constexpr size_t kInterfaceFields = 5;
constexpr size_t kPeerFields = 9;
constexpr size_t kPrivateKeyField = 1;
constexpr size_t kPresharedKeyField = 2;
// What wg writes for a key that is not set; no secret in it.
constexpr std::string_view kNoKey = "(none)";

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

void hide(std::vector<std::string_view>& fields, size_t index) {
  if (fields[index] != kNoKey) fields[index] = kHiddenKey;
}

void appendRedactedLine(std::string& out, std::string_view line, bool complete) {
  std::vector<std::string_view> fields = splitFields(line);
  if (complete && fields.size() == kInterfaceFields) {
    hide(fields, kPrivateKeyField);
  } else if (complete && fields.size() == kPeerFields) {
    hide(fields, kPresharedKeyField);
  } else {
    // Any other shape may be a line cut short or two lines run together,
    // with a key in any field but the first.
    fields.resize(1);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back('\t');
    out.append(fields[i]);
  }
}

}  // namespace

std::string redactWireGuardDump(std::string_view dump) {
  std::string out;
  out.reserve(dump.size());
  while (!dump.empty()) {
    const size_t newline = dump.find('\n');
    const bool complete = newline != std::string_view::npos;
    appendRedactedLine(out, dump.substr(0, newline), complete);
    if (!complete) break;
    out.push_back('\n');
    dump.remove_prefix(newline + 1);
  }
  return out;
}

}  // namespace operations
