// Listening sockets for addresses written the Go way: "host:port",
// ":port" for every local address (IPv6 and IPv4), "[::1]:port".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace storage::internal {

// A non-blocking listening TCP socket.
base::Result<int> listenTCP(std::string_view address);
base::Result<uint16_t> boundPort(int fd);

}  // namespace storage::internal
