// Talking to a userspace WireGuard (wireguard-go) over its control socket,
// as wg itself does for such an interface: the path passes read and write
// their peers without starting a program each time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fsx.h"
#include "networkagent/wg_output.h"

namespace networkagent {

// DIR/IF.sock when a socket is there; nothing for a name that could step
// outside DIR.
std::optional<std::string> userspaceSocketPath(const std::string& runtimeDir, const std::string& interfaceName);

// A connection to the socket; failing here means no userspace WireGuard
// serves the interface (wg then falls back to the kernel, and so do we).
base::Result<base::fsx::UniqueFd> connectUserspace(const std::string& socketPath);

// Sends the request and reads the reply up to its closing blank line, at
// most `cap` bytes, until the context ends.
base::Result<std::string> exchangeUserspace(const base::ContextPtr& ctx, const base::fsx::UniqueFd& connection,
                                            std::string_view request, size_t cap);

// The reply to "get=1": the peers as a dump shows them, keys in base64. The
// interface's own keys are skipped. A reply without "errno=0" is an error.
base::Result<shownInterface> parseUserspaceGet(std::string_view reply);

// The words after "wg set IF" that the adaptive passes write ("peer K",
// "allowed-ips", "endpoint", "persistent-keepalive") as a "set=1" request.
// Nothing for any other word, an endpoint that is not an address literal or
// a prefix without its length: wg handles those (it resolves names).
std::optional<std::string> userspaceSetRequest(const std::vector<std::string>& words);

// The reply to a set: an error unless it reads "errno=0".
base::Status checkUserspaceSet(std::string_view reply);

}  // namespace networkagent
