#include "transport/internal/request_error.h"

#include <boost/url.hpp>

#include <exception>

#include "base/strings.h"

namespace transport::internal {
namespace {

// For text that is not a URL: whatever sits between "://" and an "@" of the
// authority may be credentials.
std::string withoutUserInfo(std::string_view text) {
  size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  size_t end = text.find_first_of("/?#", start);
  size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

}  // namespace

std::string redactedUrl(std::string_view url) {
  try {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return withoutUserInfo(url);
    if (!parsed->has_password()) return std::string(url);
    boost::urls::url copy(*parsed);
    copy.set_password("***");
    return std::string(copy.buffer().data(), copy.buffer().size());
  } catch (const std::exception&) {
    return "(unprintable URL)";
  }
}

base::Error requestError(std::string_view method, std::string_view url, base::Error cause) {
  // "POST" reads "Post", as in Go's url.Error.
  std::string op = base::toLowerASCII(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  std::string prefix = fmt::format("{} {}", op, base::quote(redactedUrl(url)));
  return base::Error::wrap(prefix, std::move(cause));
}

}  // namespace transport::internal
