/*
 * Serves a Unix socket that speaks WireGuard's key=value protocol on behalf of a fakeWireGuard.
 * The constructor listens and starts a thread, which takes one connection at a time, records its
 * request, answers it and closes. get() prints the model's peers; set() turns the lines into wg
 * arguments and runs them on the model. Keys are hex on the socket and base64 in the model. The
 * mutex covers only the recorded requests, not the model.
 */
#include "networkagent/testing/fake_userspace.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/crypto.h"
#include "base/strings.h"

namespace networkagent::testing {
namespace {

std::string hexOf(const std::string& base64Key) {
  auto raw = base::crypto::base64Decode(base64Key);
  return raw ? base::crypto::hexEncode(*raw) : "bad";
}

std::string base64Of(std::string_view hexKey) {
  auto raw = base::crypto::hexDecode(hexKey);
  return raw ? base::crypto::base64Encode(*raw) : "bad";
}

// The request's lines up to its closing blank line.
std::string readRequest(int fd) {
  std::string request;
  char buffer[4096];
  // A stream socket may deliver a request in pieces, so this reads on to the blank line. End of
  // input or an error returns what has come so far.
  while (!request.ends_with("\n\n")) {
    ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  return request;
}

}  // namespace

fakeUserspaceWireGuard::fakeUserspaceWireGuard(fakeWireGuard& model, const std::string& runtimeDir,
                                               const std::string& interfaceName)
    : model_(model), interface_(interfaceName), path_(runtimeDir + "/" + interfaceName + ".sock") {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, which leaves room for the closing zero byte. On this and the
  // later failures no thread starts, and listening() stays false.
  if (path_.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  base::fsx::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return;
  }
  // The listener has to be in place before the thread starts, since serve() polls it at once.
  listener_ = std::move(fd);
  thread_ = std::thread([this] { serve(); });
}

fakeUserspaceWireGuard::~fakeUserspaceWireGuard() {
  // The flag must be set before the join, or serve() would never end. A constructor that gave up
  // has no thread to join.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

std::vector<std::string> fakeUserspaceWireGuard::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void fakeUserspaceWireGuard::clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void fakeUserspaceWireGuard::serve() {
  while (!stopping_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    // The 50 ms limit lets an idle thread look at stopping_ again, so the destructor does not wait
    // for a client.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    base::fsx::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    // MSG_NOSIGNAL below keeps a client that has hung up from ending the process with SIGPIPE.
    std::string reply = answer(readRequest(connection.get()));
    (void)::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

std::string fakeUserspaceWireGuard::answer(const std::string& request) {
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply is made, so a test finds the request here once the agent has its
    // answer.
    requests_.push_back(request);
  }
  if (request == "get=1\n\n") return get();
  if (request.starts_with("set=1\n")) return set(request);
  return "errno=22\n\n";
}

std::string fakeUserspaceWireGuard::get() const {
  // wireguard-go's order: the interface, then each peer's lines.
  std::string reply = "private_key=" + std::string(64, 'a') + "\nlisten_port=51820\n";
  // The interface must be in the model before a "get=1" arrives: peers() throws for an unknown
  // name, and an exception leaving this thread ends the process.
  for (const auto& [key, p] : model_.peers(interface_)) {
    reply += "public_key=" + hexOf(key) + "\n";
    if (!p.endpoint.empty()) reply += "endpoint=" + p.endpoint + "\n";
    reply += "last_handshake_time_sec=" + std::to_string(p.handshakeUnixSeconds) + "\nlast_handshake_time_nsec=0\n";
    reply += "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=" + std::to_string(p.keepaliveSeconds) + "\n";
    for (const auto& prefix : p.allowedIPs) reply += "allowed_ip=" + prefix + "\n";
  }
  return reply + "protocol_version=1\nerrno=0\n\n";
}

std::string fakeUserspaceWireGuard::set(const std::string& request) {
  // Back into wg's words, so that the model applies them as wg's would.
  std::vector<std::string> argv = {"wg", "set", interface_};
  // An index rather than a pointer, because inserting into argv can move its strings. 0 is free to
  // mean none, as argv[0] is "wg".
  size_t allowed = 0;  // the index of the list being filled, 0 for none
  for (auto line : base::splitLines(request)) {
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    std::string value(line.substr(equals + 1));
    if (key == "public_key") {
      argv.insert(argv.end(), {"peer", base64Of(value)});
      allowed = 0;
    } else if (key == "replace_allowed_ips") {
      // Starts an empty list that the allowed_ip lines after it fill, joined by commas. With no
      // such line the empty word stays and clears the peer's prefixes.
      argv.insert(argv.end(), {"allowed-ips", ""});
      allowed = argv.size() - 1;
    } else if (key == "allowed_ip" && allowed != 0) {
      if (!argv[allowed].empty()) argv[allowed] += ",";
      argv[allowed] += value;
    } else if (key == "endpoint") {
      argv.insert(argv.end(), {"endpoint", value});
      allowed = 0;
    } else if (key == "persistent_keepalive_interval") {
      argv.insert(argv.end(), {"persistent-keepalive", value});
      allowed = 0;
    }
  }
  return model_.run(argv).status ? "errno=0\n\n" : "errno=22\n\n";
}

}  // namespace networkagent::testing
