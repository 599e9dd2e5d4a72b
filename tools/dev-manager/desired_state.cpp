/*
 * Keeps one JSON file per server and kind under the data directory, and converts between the
 * indented form on disk and the compact form given to callers. Reading and writing share one
 * encoder, which parses the text and insists on a list, so both directions apply the same rule.
 * Nothing is cached: each call works out the path and goes to the disk.
 */
#include "dev-manager/desired_state.h"

#include "base/fsx.h"
#include "base/json.h"

namespace devmanager {
namespace {

// 4 * 1,048,576 = 4,194,304 bytes, the most that read accepts from one file.
constexpr size_t kDesiredFileLimit = 4 << 20;

// A JSON list (null counts as the empty one) re-encoded in the given style:
// compact on the wire, indented in the files that people edit.
base::Result<std::string> encodeList(std::string_view text, base::json::Style style) {
  auto value = base::json::parse(text);
  if (!value) return base::fail(value.error());
  if (value->is_null()) return std::string("[]");
  if (!value->is_array()) return base::failf("expected a JSON list");
  std::string out;
  base::json::Writer w(out, style);
  base::json::writeValue(w, *value);
  return out;
}

}  // namespace

std::string_view desiredFileName(desiredKind kind) {
  // Every kind other than allocations maps to networks.json, so a new kind needs its own branch
  // here.
  return kind == desiredKind::allocations ? "allocations.json" : "networks.json";
}

std::string desiredState::path(std::string_view serverId, desiredKind kind) const {
  return base::fsx::joinPath({dataDir_, "desired", serverId, desiredFileName(kind)});
}

base::Result<std::string> desiredState::read(std::string_view serverId, desiredKind kind) const {
  std::string file = path(serverId, kind);
  auto content = base::fsx::readFileLimited(file, kDesiredFileLimit);
  if (!content) {
    // Only a missing file counts as an empty list. Other read errors are reported, so that an
    // unreadable file is not taken for a server that should run nothing.
    if (base::isNotFound(content.error())) return std::string("[]");
    return base::fail(base::Error::wrap("read " + file, content.error()));
  }
  // Going over the limit arrives as a flag on a successful read, not as an error, hence the
  // separate check.
  if (content->exceeded) return base::failf("read {}: larger than {} bytes", file, kDesiredFileLimit);
  auto list = encodeList(content->content, base::json::Style::Compact);
  if (!list) return base::fail(base::Error::wrap("decode " + file, list.error()));
  return list;
}

base::Status desiredState::write(std::string_view serverId, desiredKind kind, std::string_view json) const {
  // Parsed before the disk is touched, so refused input leaves the current file as it was.
  auto list = encodeList(json, base::json::Style::Indented);
  if (!list) {
    // The kind InvalidArgument lets callers tell bad input from a failed write below.
    return base::fail(base::Error("desired " + std::string(desiredFileName(kind)) + ": " + list.error().message(),
                                  base::ErrorKind::InvalidArgument));
  }
  base::fsx::AtomicWriteOptions opts;
  opts.tempPrefix = ".dev-manager-desired-";
  opts.fileMode = 0644;
  opts.dirMode = 0755;
  list->push_back('\n');
  std::string file = path(serverId, kind);
  if (auto written = base::fsx::writeFileAtomic(file, *list, opts); !written) {
    return base::fail(base::Error::wrap("write " + file, written.error()));
  }
  return {};
}

}  // namespace devmanager
