/*
 * Splits a request target into a decoded path and a raw query, and looks single parameters up in
 * that query later. Both steps share percentDecode, which refuses a bad escape: for the path this
 * fails the whole target, for a parameter it only skips that one. The raw query is a view, so the
 * target's text must outlive it.
 */
#include "storage/internal/request_target.h"

#include <optional>

namespace storage::internal {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs three characters including the percent sign: "%2F" gives 2 * 16 + 15 = 47,
      // a slash, while "%2" at the end is refused.
      if (text.size() - i < 3) return std::nullopt;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

base::Result<requestTarget> parseRequestTarget(std::string_view target) {
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: skip "scheme://authority".
    size_t schemeEnd = rest.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
      return base::failf("invalid request target {}", base::quote(target));
    }
    rest.remove_prefix(schemeEnd + 3);
    size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  requestTarget parsed;
  // The split comes before decoding, so an escaped "%3F" stays part of the path.
  size_t queryStart = rest.find('?');
  if (queryStart != std::string_view::npos) {
    parsed.rawQuery = rest.substr(queryStart + 1);
    rest = rest.substr(0, queryStart);
  }
  // A plus sign in the path stays a plus sign.
  auto path = percentDecode(rest, false);
  if (!path) return base::failf("invalid escape in request path {}", base::quote(rest));
  parsed.path = std::move(*path);
  return parsed;
}

std::string firstQueryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    size_t end = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, end);
    rawQuery = end == std::string_view::npos ? std::string_view() : rawQuery.substr(end + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t equals = pair.find('=');
    auto key = percentDecode(pair.substr(0, equals), true);
    if (!key || *key != name) continue;
    // A name without "=" counts as present with an empty value, which the caller cannot tell from
    // an absent one.
    auto value = percentDecode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
    if (value) return std::move(*value);
  }
  return {};
}

}  // namespace storage::internal
