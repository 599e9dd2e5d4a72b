/*
 * Gives tests real network namespaces and runs the real tools in them through "ip netns exec". A
 * networkNamespace adds its namespace when constructed and deletes it when destroyed;
 * linkNamespaces() joins two of them with a veth pair, and userspaceWireGuard runs wireguard-go
 * inside one. Names carry the process id and a shared counter, which keeps concurrent test
 * processes apart and lets a later run find what a dead one left. Failures show up as a false flag
 * or an empty result, not as exceptions.
 */
#include "networkagent/testing/netns.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "support/testsupport.h"

namespace networkagent::testing {
namespace {

using namespace std::chrono_literals;

// Shared by namespaces, WireGuard interfaces and veth pairs, and atomic so that threads draw
// different numbers.
std::atomic<int> counter{0};

// Where `ip netns` keeps its named namespaces, and how ours are named
// ("ondrel-test-PID-N").
constexpr const char* kNamespaceDir = "/run/netns";
constexpr std::string_view kNamespacePrefix = "ondrel-test-";

std::string pathOf(const std::string& program) {
  auto found = base::proc::lookPath(program);
  return found ? *found : std::string();
}

// Fills in the digits from the right and pads with zeros: 37 in width 2 gives "11". Higher digits
// that do not fit are dropped, so width 2 starts over at 1296.
std::string base36(uint64_t value, size_t width) {
  constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out(width, '0');
  for (size_t i = width; i-- > 0;) {
    out[i] = digits[value % 36];
    value /= 36;
  }
  return out;
}

base::proc::Outcome runPlain(std::vector<std::string> argv) {
  base::proc::Options options;
  options.argv = std::move(argv);
  // Combined output puts a tool's error text where namespaceTestsUnavailable() and output() read
  // it.
  options.outputMode = base::proc::OutputMode::Combined;
  options.timeLimit = 30s;
  return base::proc::run(options);
}

// The test process that made a namespace of ours, from its name; nothing
// for any other name.
std::optional<pid_t> makerOf(std::string_view name) {
  if (!name.starts_with(kNamespacePrefix)) return std::nullopt;
  name.remove_prefix(kNamespacePrefix.size());
  pid_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // "ondrel-test-412-3" gives 412, while "ondrel-test-412" gives nothing for want of the second
  // dash. The end has to be compared before *end is read, as a string_view need not have a
  // character there.
  if (error != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
  return pid;
}

}  // namespace

void removeNamespacesOfDeadTests() {
  std::error_code error;
  // With the error argument a missing directory, as before the first named namespace, gives an
  // empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(kNamespaceDir, error)) {
    std::string name = entry.path().filename().string();
    auto maker = makerOf(name);
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone counts as dead,
    // since a refusal such as EPERM means that the process is there. This leaves the namespaces of
    // other running tests in place.
    if (maker && ::kill(*maker, 0) != 0 && errno == ESRCH) runPlain({pathOf("ip"), "netns", "del", name});
  }
}

std::optional<std::string> namespaceTestsUnavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  for (const char* tool : {"ip", "wg", "wireguard-go", "iptables", "sysctl"}) {
    if (pathOf(tool).empty()) return std::string(tool) + " is not installed (scripts/install-deps installs it)";
  }
  // Being root is not always enough, in a container for example, so this tries to create one. The
  // name lacks kNamespacePrefix, so the sweep of another test does not touch it.
  std::string probe = "ondrel-probe-" + std::to_string(::getpid());
  auto added = runPlain({pathOf("ip"), "netns", "add", probe});
  if (!added.status) return "cannot create a network namespace: " + added.output;
  runPlain({pathOf("ip"), "netns", "del", probe});
  return std::nullopt;
}

std::string uniqueInterfaceName() {
  uint64_t pid = static_cast<uint64_t>(::getpid());
  // 8 + 5 + 2 makes 15 characters, the most that Linux allows in an interface name, so nothing can
  // be added to the prefix. Five digits reach 60,466,175, above the highest process id Linux gives
  // out.
  return "ondrelwg" + base36(pid, 5) + base36(static_cast<uint64_t>(counter++), 2);
}

networkNamespace::networkNamespace()
    : name_(std::string(kNamespacePrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++)) {
  static std::once_flag swept;
  // Runs once per process, before its first namespace is added.
  std::call_once(swept, removeNamespacesOfDeadTests);
  ok_ = runPlain({pathOf("ip"), "netns", "add", name_}).status.has_value();
  // The loopback interface of a new namespace starts out down. ok_ is true only if both steps
  // worked.
  if (ok_) ok_ = exec({"ip", "link", "set", "lo", "up"}).status.has_value();
}

networkNamespace::~networkNamespace() { runPlain({pathOf("ip"), "netns", "del", name_}); }

base::proc::Outcome networkNamespace::exec(std::vector<std::string> argv) const {
  std::vector<std::string> full = {pathOf("ip"), "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return runPlain(std::move(full));
}

std::string networkNamespace::output(std::vector<std::string> argv) const { return exec(std::move(argv)).output; }

Config networkNamespace::wrappedTools(const std::string& dir, const std::string& statePath) const {
  // Writes a script named after the tool that runs the real one inside this namespace, so code
  // given this Config works there without knowing it. "$@" passes on each argument whole, even
  // with spaces, and exec makes the tool's exit status the script's own. The scripts in dir must
  // stay as long as the Config is used.
  auto wrap = [&](const std::string& tool) {
    std::string path = dir + "/" + tool;
    testsupport::writeScript(path, "exec " + pathOf("ip") + " netns exec " + name_ + " " + pathOf(tool) + " \"$@\"\n");
    return path;
  };
  Config cfg;
  cfg.StatePath = statePath;
  cfg.WireGuardBinary = wrap("wg");
  cfg.IPBinary = wrap("ip");
  cfg.IPTablesBinary = wrap("iptables");
  cfg.SysctlBinary = wrap("sysctl");
  return cfg;
}

std::optional<vethPair> linkNamespaces(const networkNamespace& a, const std::string& addressA,
                                       const networkNamespace& b, const std::string& addressB) {
  std::string ip = pathOf("ip");
  // 4 + 5 + 2 and the final letter make 12 characters, within the limit of 15. Both ends first
  // appear in the namespace of the test process, where other tests may be making theirs, so the
  // names must be unique across processes.
  std::string stem = "ondv" + base36(static_cast<uint64_t>(::getpid()), 5) + base36(static_cast<uint64_t>(counter++), 2);
  vethPair pair{stem + "a", stem + "b"};
  if (!runPlain({ip, "link", "add", pair.endA, "type", "veth", "peer", "name", pair.endB}).status) return std::nullopt;
  bool ok = runPlain({ip, "link", "set", pair.endA, "netns", a.name()}).status.has_value() &&
            runPlain({ip, "link", "set", pair.endB, "netns", b.name()}).status.has_value();
  if (!ok) {
    runPlain({ip, "link", "del", pair.endA});
    return std::nullopt;
  }
  // Has to come after the move, because an interface that changes namespace is taken down and
  // loses its addresses.
  ok = a.exec({"ip", "address", "add", addressA, "dev", pair.endA}).status &&
       a.exec({"ip", "link", "set", pair.endA, "up"}).status &&
       b.exec({"ip", "address", "add", addressB, "dev", pair.endB}).status &&
       b.exec({"ip", "link", "set", pair.endB, "up"}).status;
  // Nothing is deleted here: the ends now belong to the two namespaces and go away with them.
  if (!ok) return std::nullopt;
  return pair;
}

userspaceWireGuard::userspaceWireGuard(const networkNamespace& ns, const std::string& interfaceName,
                                       const std::string& logDir) {
  std::vector<std::string> argv = {pathOf("ip"), "netns", "exec", ns.name(), pathOf("wireguard-go"), interfaceName};
  // WG_PROCESS_FOREGROUND=1 keeps wireguard-go from moving itself to the background, so that
  // stop() and running() act on the process that serves the interface.
  process_ = std::make_unique<testsupport::ChildProcess>(argv, logDir + "/" + interfaceName + ".out",
                                                         logDir + "/" + interfaceName + ".err",
                                                         std::vector<std::string>{"WG_PROCESS_FOREGROUND=1"});
  // The interface appears some time after the process starts, so this asks until "ip link show"
  // succeeds. After 20 seconds without it ready_ is false.
  ready_ = testsupport::eventually([&] { return ns.exec({"ip", "link", "show", "dev", interfaceName}).status.has_value(); },
                                   20s);
}

userspaceWireGuard::~userspaceWireGuard() { process_->stop(); }

bool userspaceWireGuard::exited() { return !process_->running(); }

}  // namespace networkagent::testing
