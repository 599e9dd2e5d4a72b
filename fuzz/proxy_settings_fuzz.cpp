// Proxy settings from the environment. The input is
// "proxy prefix\0user\0password\0proxy rest\0no_proxy\0host\0port": the
// proxy URL is built around credentials carrying known markers, which must
// never show in an error text or in the printable address.
#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "fuzz/fuzz_input.h"
#include "transport/proxy.h"

namespace {

constexpr std::string_view kUserMarker = "fuzzuserzq";
constexpr std::string_view kPasswordMarker = "fuzzpasszq";

bool revealsCredentials(std::string_view text) {
  std::string lower = base::toLowerASCII(text);
  return lower.find(kUserMarker) != std::string::npos || lower.find(kPasswordMarker) != std::string::npos;
}

// Credentials as a URL carries them: percent-encoded, so they stay in the
// user info whatever bytes they hold.
std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz::splitAtNul(fuzz::asText(data, size));
  parts.resize(7);
  // The markers must come from the credentials alone, and an "@" before
  // them would make them part of the host.
  if (std::any_of(parts.begin(), parts.end(), revealsCredentials)) return 0;
  if (parts[0].find('@') != std::string::npos) return 0;

  std::string url = parts[0] + percentEncoded(parts[1]) + std::string(kUserMarker) + ":" +
                    percentEncoded(parts[2]) + std::string(kPasswordMarker) + "@" + parts[3];
  auto proxy = transport::parseProxyURL(url);
  if (!proxy && revealsCredentials(proxy.error().message())) {
    fuzz::invariantBroken("a proxy URL error shows its credentials");
  }
  if (proxy && revealsCredentials(proxy->address())) fuzz::invariantBroken("a proxy address shows its credentials");

  std::string noProxy = parts[4];
  auto settings = transport::ProxySettings::fromLookup([&](const char* name) -> std::optional<std::string> {
    std::string_view variable(name);
    if (variable == "HTTPS_PROXY" || variable == "HTTP_PROXY") return url;
    if (variable == "NO_PROXY") return noProxy;
    return std::nullopt;
  });
  auto chosen = settings.proxyFor("https", parts[5], parts[6]);
  if (!chosen && revealsCredentials(chosen.error().message())) {
    fuzz::invariantBroken("a proxy setting error shows its credentials");
  }

  // Whatever the list holds, "*" alone matches every host.
  auto list = transport::NoProxy::parse(noProxy);
  (void)list.matches(parts[5], parts[6]);
  if (!transport::NoProxy::parse(noProxy + ",*").matches(parts[5], parts[6])) {
    fuzz::invariantBroken("a list with * does not match a host");
  }
  return 0;
}
