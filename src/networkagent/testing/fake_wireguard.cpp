/*
 * Carries out wg argument lists on a map from interface name to peers, themselves keyed by public
 * key. run() picks set() or show() by the second word; set() changes the map clause by clause, and
 * show() prints from it. Endpoints and prefixes are put into wg's printed form when stored, so
 * show() and tests that read peers() see the same text. Interfaces must be added first, since
 * set() refuses unknown ones.
 */
#include "networkagent/testing/fake_wireguard.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/netip.h"
#include "networkagent/wg_output.h"

namespace networkagent::testing {
namespace {

// The text becomes normal output for exit code 0 and error output for others, which also get a
// failed status.
base::proc::Outcome answered(int exitCode, std::string output = {}) {
  base::proc::Outcome outcome;
  outcome.pid = 1;
  outcome.exitCode = exitCode;
  if (exitCode == 0) {
    outcome.output = std::move(output);
  } else {
    outcome.errorOutput = std::move(output);
    outcome.status = base::fail(base::errorf("exit status {}", exitCode));
  }
  return outcome;
}

// Eight fields parted by tabs: key, preshared key, endpoint, allowed IPs, last handshake, bytes
// received, bytes sent, keepalive. A peer with nothing set reads "(none)" for the second to fourth
// and "off" at the end.
std::string dumpLine(const std::string& key, const fakeWireGuard::peer& p) {
  return fmt::format("{}\t(none)\t{}\t{}\t{}\t0\t0\t{}\n", key, p.endpoint.empty() ? "(none)" : p.endpoint,
                     p.allowedIPs.empty() ? "(none)" : fmt::format("{}", fmt::join(p.allowedIPs, ",")),
                     p.handshakeUnixSeconds,
                     p.keepaliveSeconds == 0 ? "off" : std::to_string(p.keepaliveSeconds));
}

}  // namespace

std::string printedEndpoint(const std::string& written) {
  auto split = base::netip::splitHostPort(written);
  if (!split) return written;
  auto addr = base::netip::Addr::parse(split->host);
  if (!addr) return "192.0.2.99:" + split->port;
  return addr->is4() ? addr->toString() + ":" + split->port : "[" + addr->toString() + "]:" + split->port;
}

// Both subcommands read argv[2], hence the three words. The program name in argv[0] is not
// checked.
base::proc::Outcome fakeWireGuard::run(const std::vector<std::string>& argv) {
  if (argv.size() >= 3 && argv[1] == "set") return set(argv);
  if (argv.size() >= 3 && argv[1] == "show") return show(argv);
  return answered(1, "Invalid subcommand");
}

base::proc::Outcome fakeWireGuard::set(const std::vector<std::string>& argv) {
  auto found = interfaces_.find(argv[2]);
  if (found == interfaces_.end()) return answered(1, "Unable to modify interface: No such device");
  peerMap& peers = found->second;
  peer* current = nullptr;
  std::string currentKey;
  for (size_t i = 3; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    bool hasValue = i + 1 < argv.size();
    // Tested before the check for a value, because "remove" takes none and may be the last word.
    // With current null again, further settings are refused until the next "peer".
    if (word == "remove" && current) {
      peers.erase(currentKey);
      current = nullptr;
    } else if (!hasValue) {
      return answered(1, "Invalid argument: " + word);
    } else if (word == "peer") {
      currentKey = argv[++i];
      // Creates the peer if it is new. Entries of a std::map stay where they are, so the pointer
      // holds while other peers come and go. Clauses take effect as they are read, so those before
      // a refused word remain applied.
      current = &peers[currentKey];
    } else if (word == "private-key" || word == "listen-port") {
      ++i;
    } else if (current && word == "allowed-ips") {
      std::vector<std::string> prefixes;
      std::string list = argv[++i];
      // For "a,b" begin goes 0, 2, 4 and yields "a" and "b". An empty list skips the loop, leaving
      // no prefixes.
      for (size_t begin = 0; begin < list.size();) {
        size_t comma = list.find(',', begin);
        if (comma == std::string::npos) comma = list.size();
        prefixes.push_back(list.substr(begin, comma - begin));
        begin = comma + 1;
      }
      current->allowedIPs = routeSet(prefixes);
    } else if (current && word == "endpoint") {
      current->endpoint = printedEndpoint(argv[++i]);
    } else if (current && word == "persistent-keepalive") {
      current->keepaliveSeconds = std::stoll(argv[++i]);
    } else {
      return answered(1, "Invalid argument: " + word);
    }
  }
  return answered(0);
}

base::proc::Outcome fakeWireGuard::show(const std::vector<std::string>& argv) const {
  const std::string& which = argv[2];
  std::string what = argv.size() > 3 ? argv[3] : "";
  if (which == "all" && what == "dump") {
    std::string text;
    for (const auto& [name, peers] : interfaces_) {
      // With "all" each line starts with the interface's name, which makes five fields here and
      // nine for a peer, against four and eight in the dump of one interface.
      text += name + "\tPRIVATEKEY=\tPUBLICKEY=\t51820\toff\n";
      for (const auto& [key, p] : peers) text += name + "\t" + dumpLine(key, p);
    }
    return answered(0, text);
  }
  auto found = interfaces_.find(which);
  if (found == interfaces_.end()) return answered(1, "Unable to access interface: No such device");
  std::string text;
  if (what == "dump") {
    text = "PRIVATEKEY=\tPUBLICKEY=\t51820\toff\n";
    for (const auto& [key, p] : found->second) text += dumpLine(key, p);
  } else if (what == "peers") {
    for (const auto& [key, p] : found->second) text += key + "\n";
  } else {
    return answered(1, "Invalid show subcommand");
  }
  return answered(0, text);
}

}  // namespace networkagent::testing
