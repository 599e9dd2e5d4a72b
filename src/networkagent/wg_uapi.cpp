/*
 * Speaks the userspace WireGuard control protocol: key=value lines over a Unix stream socket, each
 * message closed by a blank line. A caller finds the socket with userspaceSocketPath, opens it
 * with connectUserspace and passes text through exchangeUserspace; the reply then goes to
 * parseUserspaceGet, or to checkUserspaceSet when userspaceSetRequest built the request. The
 * socket is non-blocking, so sending and receiving are tried first and waitFor, where the context
 * is checked, runs only when the kernel would block. Keys are hex on the socket and base64 for
 * callers. No state is kept between calls.
 */
#include "networkagent/wg_uapi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/crypto.h"
#include "base/netip.h"
#include "base/strings.h"
#include "networkagent/validation.h"

namespace networkagent {
namespace {

constexpr size_t kKeyBytes = 32;
// Short slices, so that a cancelled context is noticed soon.
constexpr std::chrono::milliseconds kPollSlice{200};

// The whole text must be one decimal number: "25s" fails because parsing stops before the end, and
// a leading '+' or space is refused. Negative numbers pass, so callers check the range. On false,
// value may still have been changed.
bool parseInt64(std::string_view text, int64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Waits for the descriptor within the context's time; false once it ended.
base::Status waitFor(const base::ContextPtr& ctx, int fd, short events) {
  for (;;) {
    if (ctx->done()) return base::fail(ctx->errOrCancelled());
    auto slice = kPollSlice;
    if (auto deadline = ctx->deadline()) {
      // Rounded up, since rounding down would turn the last fraction of a millisecond into 0 ms
      // polls that spin. With 350 ms left the waits are at most 200 and then about 150 ms. The
      // lower clamp matters when the deadline passes after the check above: poll takes a negative
      // timeout as no limit.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
      slice = std::clamp(left, std::chrono::milliseconds(0), kPollSlice);
    }
    pollfd waiting{fd, events, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(slice.count()));
    // Error and hang-up events end the wait too; the caller's next send or recv then reports what
    // happened.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return base::fail(base::Error::fromErrno(errno, "poll userspace WireGuard socket"));
  }
}

base::Status sendAll(const base::ContextPtr& ctx, int fd, std::string_view request) {
  while (!request.empty()) {
    // The socket may take only part of the request, so the loop sends the rest. MSG_NOSIGNAL turns
    // a peer that hung up into an EPIPE error here instead of a SIGPIPE for the whole process.
    ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      request.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto waited = waitFor(ctx, fd, POLLOUT); !waited) return waited;
      continue;
    }
    return base::fail(base::Error::fromErrno(errno, "write userspace WireGuard socket"));
  }
  return {};
}

// A lone newline is a complete reply without lines. Looking only at the end works however the
// stream cuts the reply into pieces.
bool replyComplete(std::string_view reply) { return reply == "\n" || reply.ends_with("\n\n"); }

// "errno=N" ends every reply; anything else but 0 is WireGuard refusing.
base::Status checkErrno(std::string_view value) {
  if (value == "0") return {};
  return base::failf("userspace WireGuard answered errno={}", value);
}

// The length check keeps valid hex of another size from becoming a peer's map key.
base::Result<std::string> base64Key(std::string_view hex) {
  auto raw = base::crypto::hexDecode(hex);
  if (!raw || raw->size() != kKeyBytes) return base::failf("userspace WireGuard sent a key that is not 32 bytes of hex");
  return base::crypto::base64Encode(*raw);
}

std::optional<std::string> hexKey(const std::string& base64) {
  auto raw = base::crypto::base64Decode(base64);
  if (!raw || raw->size() != kKeyBytes) return std::nullopt;
  return base::crypto::hexEncode(*raw);
}

// An address literal and a numeric port, bracketed for IPv6 as the socket wants.
std::optional<std::string> literalEndpoint(const std::string& endpoint) {
  // The text is rebuilt from the parsed parts, so "[2001:DB8::7]:51820" becomes
  // "[2001:db8::7]:51820". A host name fails the address parse, and an address with a zone is
  // refused.
  auto split = base::netip::splitHostPort(endpoint);
  if (!split) return std::nullopt;
  auto addr = base::netip::Addr::parse(split->host);
  int64_t port = 0;
  if (!addr || !addr->zone().empty() || !parseInt64(split->port, port) || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return base::netip::joinHostPort(addr->toString(), std::to_string(port));
}

// wg's allowed-ips replaces the peer's list, with "" for none.
std::optional<std::string> allowedIPLines(std::string_view list) {
  // Written first and even for an empty list, where this line alone clears the peer's prefixes.
  std::string lines = "replace_allowed_ips=true\n";
  // For "a/32,b/24" begin runs 0, 5, 10 and the loop ends, as 10 is past the size of 9. An empty
  // list makes one pass whose empty item is skipped.
  for (size_t begin = 0; begin <= list.size();) {
    size_t comma = std::min(list.find(',', begin), list.size());
    auto prefix = base::trimSpace(list.substr(begin, comma - begin));
    begin = comma + 1;
    if (prefix.empty()) continue;
    if (prefix.find('/') == std::string_view::npos) return std::nullopt;
    lines += "allowed_ip=";
    lines += prefix;
    lines += '\n';
  }
  return lines;
}

// "off" and "0" give the same line. The upper bound is the largest 16-bit value.
std::optional<std::string> keepaliveLine(const std::string& value) {
  int64_t seconds = 0;
  if (value == "off") return "persistent_keepalive_interval=0\n";
  if (!parseInt64(value, seconds) || seconds < 0 || seconds > 65535) return std::nullopt;
  return "persistent_keepalive_interval=" + std::to_string(seconds) + "\n";
}

}  // namespace

std::optional<std::string> userspaceSocketPath(const std::string& runtimeDir, const std::string& interfaceName) {
  // The name is checked before it becomes part of a path. A path returned here only means that a
  // socket file exists; whether anyone listens shows in connectUserspace.
  if (runtimeDir.empty() || !validInterfaceName(interfaceName)) return std::nullopt;
  std::string path = runtimeDir + "/" + interfaceName + ".sock";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return path;
}

base::Result<base::fsx::UniqueFd> connectUserspace(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused as well, because the closing zero of the zeroed sun_path must
  // remain.
  if (socketPath.size() >= sizeof(address.sun_path)) {
    return base::failf("connect {}: path too long for a socket", socketPath);
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  // Non-blocking, or a silent peer would hold recv past the context's deadline.
  base::fsx::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::fail(base::Error::fromErrno(errno, "socket for", socketPath));
  // A local stream socket connects at once or not at all.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return base::fail(base::Error::fromErrno(errno, "connect", socketPath));
  }
  return fd;
}

// The request goes out as given and must bring its own closing blank line, as "get=1\n\n" does.
// The connection stays open on return, and after a failure it may still hold unread parts of the
// reply.
base::Result<std::string> exchangeUserspace(const base::ContextPtr& ctx, const base::fsx::UniqueFd& connection,
                                            std::string_view request, size_t cap) {
  if (auto sent = sendAll(ctx, connection.get(), request); !sent) return base::fail(sent.error());
  std::string reply;
  char buffer[16384];
  while (!replyComplete(reply)) {
    ssize_t got = ::recv(connection.get(), buffer, sizeof(buffer), 0);
    if (got > 0) {
      // Checked before appending, so the reply never grows past the cap; exactly cap bytes are
      // accepted.
      if (reply.size() + static_cast<size_t>(got) > cap) {
        return base::failf("userspace WireGuard reply exceeds {} bytes", cap);
      }
      reply.append(buffer, static_cast<size_t>(got));
      continue;
    }
    // End of stream while the blank line is still missing: the partial reply is dropped.
    if (got == 0) return base::failf("userspace WireGuard closed the socket before its reply ended");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::fail(base::Error::fromErrno(errno, "read userspace WireGuard socket"));
    }
    if (auto waited = waitFor(ctx, connection.get(), POLLIN); !waited) return base::fail(waited.error());
  }
  return reply;
}

base::Result<shownInterface> parseUserspaceGet(std::string_view reply) {
  shownInterface shown;
  // The peer that the following lines belong to, null until the first public_key. Inserting into a
  // std::map does not move its entries, so the pointer stays valid.
  shownPeer* peer = nullptr;
  for (auto line : base::splitLines(reply)) {
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    int64_t number = 0;
    // Tested before the peer branches, so errno ends the parse wherever it stands. The prefixes
    // arrive one per line and are masked and sorted only here, once the lists are whole.
    if (key == "errno") {
      if (auto checked = checkErrno(value); !checked) return base::fail(checked.error());
      for (auto& [key, held] : shown.peers) held.allowedIPs = routeSet(held.allowedIPs);
      return shown;
    }
    if (key == "public_key") {
      auto base64 = base64Key(value);
      if (!base64) return base::fail(base64.error());
      // Creates the entry at once, so a peer without further lines is still listed.
      peer = &shown.peers[*base64];
    } else if (!peer) {
      continue;  // the interface's own lines, private key included
    } else if (key == "endpoint") {
      peer->endpoint = std::string(value);
    } else if (key == "allowed_ip") {
      peer->allowedIPs.emplace_back(value);
    } else if (key == "last_handshake_time_sec" && parseInt64(value, number) && number > 0) {
      // A 0 fails the condition and leaves the zero time, meaning no handshake. The nanoseconds
      // line matches no branch and is ignored.
      peer->latestHandshake.unixSeconds = number;
    } else if (key == "persistent_keepalive_interval" && parseInt64(value, number)) {
      peer->keepaliveSeconds = number;
    }
  }
  return base::failf("userspace WireGuard reply ended without errno");
}

// All or nothing: one word that cannot be expressed drops the whole request, so the caller never
// sends half of a change.
std::optional<std::string> userspaceSetRequest(const std::vector<std::string>& words) {
  std::string request = "set=1\n";
  bool inPeer = false;
  // Words are read in pairs. A lone last word, such as "remove" after "peer K", is not reached
  // here and fails the parity check after the loop.
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    const std::string& word = words[i];
    const std::string& value = words[i + 1];
    // A line break inside a value would start a protocol line of its own, for example one that
    // sets private_key.
    if (base::hasControlCharacter(value)) return std::nullopt;
    // Stays empty for an unknown word or an unusable value, so the single check below covers both.
    std::optional<std::string> lines;
    if (word == "peer") {
      if (auto hex = hexKey(value)) lines = "public_key=" + *hex + "\n";
      inPeer = true;
    } else if (!inPeer) {
      return std::nullopt;  // the interface's own settings stay with wg
    } else if (word == "allowed-ips") {
      lines = allowedIPLines(value);
    } else if (word == "endpoint") {
      if (auto endpoint = literalEndpoint(value)) lines = "endpoint=" + *endpoint + "\n";
    } else if (word == "persistent-keepalive") {
      lines = keepaliveLine(value);
    }
    if (!lines) return std::nullopt;
    request += *lines;
  }
  // Without a peer the request would be a bare "set=1", as for an empty word list.
  if (words.size() % 2 != 0 || !inPeer) return std::nullopt;
  return request + "\n";
}

base::Status checkUserspaceSet(std::string_view reply) {
  // The first errno line decides; other lines are passed over.
  for (auto line : base::splitLines(reply)) {
    if (line.starts_with("errno=")) return checkErrno(line.substr(6));
  }
  return base::failf("userspace WireGuard reply ended without errno");
}

}  // namespace networkagent
