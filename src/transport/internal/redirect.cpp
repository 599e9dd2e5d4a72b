#include "transport/internal/redirect.h"

#include <boost/url.hpp>

#include <exception>

#include "base/strings.h"

namespace transport::internal {
namespace {

bool isSensitiveHeader(std::string_view name) {
  for (std::string_view sensitive : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
    if (base::equalFoldASCII(name, sensitive)) return true;
  }
  return false;
}

bool isBodyHeader(std::string_view name) {
  return base::equalFoldASCII(name, "Content-Type") || base::equalFoldASCII(name, "Content-Length");
}

std::string hostOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? base::toLowerASCII(parsed->host()) : std::string();
}

bool isDomainOrSubdomain(std::string_view candidate, std::string_view parent) {
  if (candidate == parent) return true;
  return candidate.size() > parent.size() && candidate.ends_with(parent) &&
         candidate[candidate.size() - parent.size() - 1] == '.';
}

base::Result<std::string> resolveLocation(std::string_view requestUrl, std::string_view location) {
  auto baseUrl = boost::urls::parse_uri(requestUrl);
  if (!baseUrl) return base::failf("parse request URL {}: {}", base::quote(requestUrl), baseUrl.error().message());
  auto reference = boost::urls::parse_uri_reference(location);
  if (!reference) {
    return base::failf("failed to parse Location header {}: {}", base::quote(location), reference.error().message());
  }
  boost::urls::url target;
  auto resolved = boost::urls::resolve(*baseUrl, *reference, target);
  if (!resolved) {
    return base::failf("failed to parse Location header {}: {}", base::quote(location), resolved.error().message());
  }
  target.remove_fragment();
  return std::string(target.buffer().data(), target.buffer().size());
}

}  // namespace

bool isFollowedRedirect(const ResponseHead& head) {
  switch (head.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return !headerValue(head.headers, "Location").empty();
    default:
      return false;
  }
}

base::Result<Request> redirectedRequest(const Request& original, const Request& current, int status,
                                        std::string_view location) {
  base::Result<std::string> target;
  try {
    target = resolveLocation(current.url, location);
  } catch (const std::exception& e) {
    return base::failf("failed to parse Location header {}: {}", base::quote(location), e.what());
  }
  if (!target) return base::fail(target.error());

  Request next;
  next.url = std::move(*target);
  bool keepBody = status == 307 || status == 308;
  if (keepBody || current.method == "GET" || current.method == "HEAD") {
    next.method = current.method;
  } else {
    next.method = "GET";
  }
  if (keepBody) next.body = current.body;

  bool sameSite = isDomainOrSubdomain(hostOf(next.url), hostOf(original.url));
  for (const auto& header : original.headers) {
    if (!sameSite && isSensitiveHeader(header.name)) continue;
    if (!keepBody && isBodyHeader(header.name)) continue;
    next.headers.push_back(header);
  }
  return next;
}

}  // namespace transport::internal
