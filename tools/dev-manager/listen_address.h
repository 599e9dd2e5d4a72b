// Listen addresses as the command line gives them: "127.0.0.1:18443",
// "[::1]:0", "localhost:0", ":18443" (every address).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"

namespace devmanager {

struct listenAddress {
  base::netip::Addr addr;  // "localhost" becomes 127.0.0.1, an empty host 0.0.0.0
  uint16_t port = 0;       // 0: the system picks one
};

base::Result<listenAddress> parseListenAddress(std::string_view text);

// "https://127.0.0.1:18443" for the bound port; an unspecified address is
// reached over loopback.
std::string listenURL(std::string_view scheme, const base::netip::Addr& addr, uint16_t port);

}  // namespace devmanager
