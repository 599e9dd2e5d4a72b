/*
 * Tests allocation admission by starting from an allocation that passes, changing it, and
 * comparing the verdict with an exact message. Most cases sit in one table, where an empty
 * expected message means the change must still be admitted. Because validation stops at the first
 * broken rule, a case proves its rule only if the earlier ones still hold, which is why the
 * starting allocations are valid throughout. The Manager CA has a separate test, since its outcome
 * depends on files on disk. Limits are mostly probed in pairs, the last accepted value and the
 * first refused one.
 */
#include "executor/admission.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/testsupport.h"

namespace executor {
namespace {

// The smallest useful starting point: environment, labels, volumes and ports are not set, so a
// case that adds one tests just that. If this stopped being admitted, cases for later rules would
// fail with an unrelated message.
Allocation admittedOndrel() {
  Allocation allocation;
  allocation.id = "a1";
  allocation.kind = "ondrel";
  allocation.placement_epoch = 1;
  // One core and 67,108,864 bytes of memory. The third amount may be zero because validation does
  // not read it.
  allocation.resources = {1, 64 << 20, 0};
  AllocationSpec spec;
  spec.version = "v1";
  spec.runtime = "docker";
  spec.image = "registry.example:5000/app:1";
  spec.runtime_name = "ondrel-deploy-a";
  spec.entrypoint = "/usr/local/bin/ondrel-node-entrypoint";
  spec.arguments = std::vector<std::string>{"serve"};
  allocation.spec = spec;
  return allocation;
}

// Kind, name prefix and entry point must change together, as the kind decides which of the other
// two are accepted. The rest is inherited from the ondrel allocation.
Allocation admittedController() {
  Allocation allocation = admittedOndrel();
  allocation.kind = "controller";
  allocation.spec->runtime_name = "ondrel-controller-a";
  allocation.spec->entrypoint = "/usr/local/bin/ondrel-controller-runtime";
  return allocation;
}

// The defaults form a valid port, so a case that gives only an address tests the address, and one
// that gives numbers or a protocol passes a private address to reach those checks.
AllocationPort port(std::string hostIP, int64_t hostPort = 8080, int64_t containerPort = 80,
                    std::string protocol = "tcp") {
  return {std::move(hostIP), hostPort, containerPort, std::move(protocol)};
}

// One row of the table: a name for failure output, a starting allocation, a change and the
// expected message.
struct admissionCase {
  std::string name;
  // A function rather than a value, so a case gets a fresh allocation and no change leaks into the
  // next.
  std::function<Allocation()> base;
  std::function<void(Allocation&)> change;
  std::string refusal;  // empty: admitted
};

// These repeat the texts in the validator word for word and are compared whole, so rewording a
// refusal there means changing it here too.
constexpr const char* kID = "allocation id is required";
constexpr const char* kKind = "executor accepts only Controller or Ondrel allocations";
constexpr const char* kVersion = "unsupported allocation spec version or runtime";
constexpr const char* kName = "allocation runtime name is outside the managed namespace";
constexpr const char* kImage = "invalid allocation image";
constexpr const char* kNetwork = "allocation network mode is invalid";
constexpr const char* kEntrypoint = "allocation entrypoint is not allowed";
constexpr const char* kLimits = "allocation spec exceeds executor limits";
constexpr const char* kArgument = "allocation argument contains invalid control characters";
constexpr const char* kEnvironment = "allocation environment is invalid";
constexpr const char* kLabel = "allocation label is outside the managed namespace";
constexpr const char* kVolume = "allocation volume is outside the managed namespace";
constexpr const char* kOndrelPorts = "Ondrel allocations cannot publish host ports";
constexpr const char* kPort = "allocation port must bind TCP on a private virtual-network address";
constexpr const char* kCA = "allocation requires a configured Manager CA";
constexpr const char* kResources = "allocation resource request is invalid";

// Repeats one value, so a case can vary the count while the content stays the same.
std::vector<std::string> strings(size_t count, std::string value = "x") {
  return std::vector<std::string>(count, value);
}

// The number added to the prefix keeps the keys distinct; equal keys would collapse in the map and
// the count would fall short. entries(65, "E") yields E0 to E64, valid names all, leaving only the
// count to be refused.
std::map<std::string, std::string> entries(size_t count, std::string prefix) {
  std::map<std::string, std::string> map;
  for (size_t i = 0; i < count; ++i) map[prefix + std::to_string(i)] = "v";
  return map;
}

// Rows follow the order of the checks in validateAllocation. For the name limit, "ondrel-deploy-"
// is 14 characters, so 114 more make the accepted 128 and 115 more the refused 129. The Manager CA
// check, which falls between ports and resources, is left to the test below.
std::vector<admissionCase> cases() {
  auto ondrel = admittedOndrel;
  auto controller = admittedController;
  // The inner lambda captures the port by value because it runs later, from the test loop, when
  // the parameter of the outer one no longer exists.
  auto withPort = [](AllocationPort p) { return [p](Allocation& a) { a.spec->ports = {p}; }; };
  return {
      {"ondrel admitted", ondrel, [](Allocation&) {}, ""},
      {"controller admitted", controller, [](Allocation&) {}, ""},
      {"controller agent entrypoint", controller,
       [](Allocation& a) { a.spec->entrypoint = "/usr/local/bin/ondrel-agent"; }, ""},
      // A blank id would match a container without an owner label.
      {"id empty", ondrel, [](Allocation& a) { a.id.clear(); }, kID},
      {"id blank", ondrel, [](Allocation& a) { a.id = " \t"; }, kID},
      {"id blank before bad kind", ondrel,
       [](Allocation& a) {
         // Two rules are broken at once, and the message must be the one for the id, which is
         // checked before the kind.
         a.id.clear();
         a.kind = "x";
       },
       kID},
      // Rule 1
      {"kind capitalised", controller, [](Allocation& a) { a.kind = "Controller"; }, kKind},
      {"kind unknown", ondrel, [](Allocation& a) { a.kind = "batch"; }, kKind},
      {"spec missing", ondrel, [](Allocation& a) { a.spec.reset(); }, kKind},
      // Rule 2
      {"version v2", ondrel, [](Allocation& a) { a.spec->version = "v2"; }, kVersion},
      {"runtime podman", ondrel, [](Allocation& a) { a.spec->runtime = "podman"; }, kVersion},
      // Rule 3
      {"prefix alone", ondrel, [](Allocation& a) { a.spec->runtime_name = "ondrel-deploy-"; }, ""},
      {"other kind's prefix", controller, [](Allocation& a) { a.spec->runtime_name = "ondrel-deploy-x"; }, kName},
      {"name of 128", ondrel, [](Allocation& a) { a.spec->runtime_name = "ondrel-deploy-" + std::string(114, 'a'); },
       ""},
      {"name of 129", ondrel, [](Allocation& a) { a.spec->runtime_name = "ondrel-deploy-" + std::string(115, 'a'); },
       kName},
      {"name non-ASCII", ondrel, [](Allocation& a) { a.spec->runtime_name = "ondrel-deploy-\xc3\xa9"; }, kName},
      {"name with slash", ondrel, [](Allocation& a) { a.spec->runtime_name = "ondrel-deploy-a/b"; }, kName},
      // Rule 4
      {"image of 512", ondrel, [](Allocation& a) { a.spec->image = std::string(512, 'i'); }, ""},
      {"image of 513", ondrel, [](Allocation& a) { a.spec->image = std::string(513, 'i'); }, kImage},
      {"image empty", ondrel, [](Allocation& a) { a.spec->image.clear(); }, kImage},
      {"image with line feed", ondrel, [](Allocation& a) { a.spec->image = "app\n:1"; }, kImage},
      {"image with NUL", ondrel, [](Allocation& a) { a.spec->image = std::string("app\0", 4); }, kImage},
      {"image read as an option", ondrel, [](Allocation& a) { a.spec->image = "--privileged"; }, kImage},
      {"image with tab", ondrel, [](Allocation& a) { a.spec->image = "app\t:1"; }, kImage},
      {"image with DEL", ondrel, [](Allocation& a) { a.spec->image = "app\x7f:1"; }, kImage},
      // The network's name reaches Docker's arguments.
      {"network mode padded", ondrel, [](Allocation& a) { a.spec->network_mode = " host\n"; }, ""},
      {"network mode with NUL", ondrel,
       [](Allocation& a) { a.spec->network_mode = std::string("host\0x", 6); }, kNetwork},
      {"network mode with escape", ondrel, [](Allocation& a) { a.spec->network_mode = "net\x1b[0m"; }, kNetwork},
      // Rule 5
      {"entrypoint of the other kind", ondrel,
       [](Allocation& a) { a.spec->entrypoint = "/usr/local/bin/ondrel-agent"; }, kEntrypoint},
      {"entrypoint shell", controller, [](Allocation& a) { a.spec->entrypoint = "/bin/sh"; }, kEntrypoint},
      // Rule 6
      {"128 arguments", ondrel, [](Allocation& a) { a.spec->arguments = strings(128); }, ""},
      {"129 arguments", ondrel, [](Allocation& a) { a.spec->arguments = strings(129); }, kLimits},
      {"65 environment entries", ondrel, [](Allocation& a) { a.spec->environment = entries(65, "E"); }, kLimits},
      {"64 environment entries", ondrel, [](Allocation& a) { a.spec->environment = entries(64, "E"); }, ""},
      {"9 volumes", ondrel, [](Allocation& a) { a.spec->volumes = strings(9, "ondrel-deploy-a-d:/var/lib/ondrel"); },
       kLimits},
      {"8 volumes", ondrel, [](Allocation& a) { a.spec->volumes = strings(8, "ondrel-deploy-a-d:/var/lib/ondrel"); },
       ""},
      {"9 ports", controller, [](Allocation& a) { a.spec->ports.assign(9, port("10.0.0.1")); }, kLimits},
      {"8 ports", controller, [](Allocation& a) { a.spec->ports.assign(8, port("10.0.0.1")); }, ""},
      {"33 labels", ondrel, [](Allocation& a) { a.spec->labels = entries(33, "ondrel-cluster.l"); }, kLimits},
      {"32 labels", ondrel, [](Allocation& a) { a.spec->labels = entries(32, "ondrel-cluster.l"); }, ""},
      // Rule 7
      {"argument of 4096", ondrel, [](Allocation& a) { a.spec->arguments = strings(1, std::string(4096, 'a')); }, ""},
      {"argument of 4097", ondrel, [](Allocation& a) { a.spec->arguments = strings(1, std::string(4097, 'a')); },
       kArgument},
      {"argument with carriage return", ondrel, [](Allocation& a) { a.spec->arguments = strings(1, "a\rb"); },
       kArgument},
      {"argument with tab", ondrel, [](Allocation& a) { a.spec->arguments = strings(1, "a\tb"); }, ""},
      // Rule 8
      {"environment path", ondrel,
       [](Allocation& a) {
         // Lower-case letters are not accepted anywhere in a name.
         a.spec->environment = {{"path", "x"}};
       },
       kEnvironment},
      {"environment 1A", ondrel,
       [](Allocation& a) {
         // A digit may follow the first character but not be it.
         a.spec->environment = {{"1A", "x"}};
       },
       kEnvironment},
      {"environment _1 and A1", ondrel,
       [](Allocation& a) {
         // Covers both permitted first characters, each followed by a digit.
         a.spec->environment = {{"_1", "x"}, {"A1", "y"}};
       },
       ""},
      {"environment name of 129", ondrel,
       [](Allocation& a) {
         // One character past the limit of 128; the letters themselves are valid, so only the
         // length can cause the refusal.
         a.spec->environment = {{std::string(129, 'A'), "x"}};
       },
       kEnvironment},
      {"environment value of 8193", ondrel,
       [](Allocation& a) {
         // One byte past the limit, paired with the accepted 8192 in the next case.
         a.spec->environment = {{"A", std::string(8193, 'v')}};
       },
       kEnvironment},
      {"environment value of 8192", ondrel,
       [](Allocation& a) {
         a.spec->environment = {{"A", std::string(8192, 'v')}};
       },
       ""},
      {"environment value with line feed", ondrel,
       [](Allocation& a) {
         // Read line by line, this single value would look like a second entry, B=y.
         a.spec->environment = {{"A", "x\nB=y"}};
       },
       kEnvironment},
      // Rule 9
      {"label app", ondrel,
       [](Allocation& a) {
         // An ordinary Docker label is refused merely for lacking the "ondrel-cluster." prefix.
         a.spec->labels = {{"app", "x"}};
       },
       kLabel},
      {"label role", ondrel,
       [](Allocation& a) {
         // Has the prefix and is not one of the reserved names, so it is the accepted counterpart
         // to the label cases around it.
         a.spec->labels = {{"ondrel-cluster.role", "x"}};
       },
       ""},
      {"label allocation id", ondrel,
       [](Allocation& a) {
         // The prefix is right, but the name is reserved for the executor, whatever value is
         // offered.
         a.spec->labels = {{"ondrel-cluster.allocation-id", "b"}};
       },
       kLabel},
      {"label epoch", ondrel,
       [](Allocation& a) {
         a.spec->labels = {{"ondrel-cluster.placement-epoch", "9"}};
       },
       kLabel},
      {"label value with NUL", ondrel,
       [](Allocation& a) {
         // The length 2 keeps the NUL in the string; without it the value would be a plain "a" and
         // be admitted.
         a.spec->labels = {{"ondrel-cluster.role", std::string("a\0", 2)}};
       },
       kLabel},
      {"label managed", ondrel,
       [](Allocation& a) {
         a.spec->labels = {{"ondrel-cluster.managed", "false"}};
       },
       kLabel},
      // Docker splits at the first "=": these would set the reserved labels.
      {"label key setting the epoch", ondrel,
       [](Allocation& a) {
         // The key is not equal to the reserved name, so the reserved list alone would let it
         // through. Joined with its empty value it becomes "ondrel-cluster.placement-epoch=0=",
         // which Docker reads as that label with the value "0=".
         a.spec->labels = {{"ondrel-cluster.placement-epoch=0", ""}};
       },
       kLabel},
      {"label key setting the owner", ondrel,
       [](Allocation& a) {
         // Joined as "ondrel-cluster.allocation-id=x=y", this would name the owner "x=y".
         a.spec->labels = {{"ondrel-cluster.allocation-id=x", "y"}};
       },
       kLabel},
      {"label key with =", ondrel,
       [](Allocation& a) {
         // An "=" in the key is refused even when the label it would set is not reserved.
         a.spec->labels = {{"ondrel-cluster.role=x", "y"}};
       },
       kLabel},
      {"label value with =", ondrel,
       [](Allocation& a) {
         // Only the first "=" separates key from value, so later ones belong to the value and do
         // no harm to the key.
         a.spec->labels = {{"ondrel-cluster.role", "a=b"}};
       },
       ""},
      {"label key with tab", ondrel,
       [](Allocation& a) {
         // Keys and values go through the same control character check; this case covers the key
         // and the next one the value.
         a.spec->labels = {{"ondrel-cluster.ro\tle", "x"}};
       },
       kLabel},
      {"label value with DEL", ondrel,
       [](Allocation& a) {
         // DEL lies above the printable ASCII range, not below it with the other control
         // characters, so it needs a case of its own.
         a.spec->labels = {{"ondrel-cluster.role", "x\x7f"}};
       },
       kLabel},
      // Rule 10
      {"ondrel volume /var/lib/ondrel", ondrel,
       [](Allocation& a) { a.spec->volumes = {"ondrel-deploy-a-data:/var/lib/ondrel"}; }, ""},
      {"controller volume /var/lib/ondrel", controller,
       [](Allocation& a) { a.spec->volumes = {"ondrel-controller-a-data:/var/lib/ondrel"}; }, kVolume},
      {"controller volume /var/lib/ondrel-cluster", controller,
       [](Allocation& a) { a.spec->volumes = {"ondrel-controller-a-data:/var/lib/ondrel-cluster"}; }, ""},
      {"volume named other", ondrel, [](Allocation& a) { a.spec->volumes = {"other:/var/lib/ondrel"}; }, kVolume},
      {"volume without dash", ondrel, [](Allocation& a) { a.spec->volumes = {"ondrel-deploy-adata:/var/lib/ondrel"}; },
       kVolume},
      {"volume read-only suffix", ondrel,
       [](Allocation& a) { a.spec->volumes = {"ondrel-deploy-a-data:/var/lib/ondrel:ro"}; }, kVolume},
      {"volume without colon", ondrel, [](Allocation& a) { a.spec->volumes = {"ondrel-deploy-a-data"}; }, kVolume},
      // Rule 11
      {"ondrel with a port", ondrel, withPort(port("10.0.0.1")), kOndrelPorts},
      // Rule 12
      {"port CGNAT top", controller, withPort(port("100.127.255.255")), ""},
      {"port private", controller, withPort(port("10.1.2.3")), ""},
      {"port padded address", controller, withPort(port(" 192.168.1.1 ")), ""},
      {"port IPv6 ULA", controller, withPort(port("fd00::1")), ""},
      {"port IPv4-mapped private", controller, withPort(port("::ffff:10.0.0.1")), ""},
      {"port past CGNAT", controller, withPort(port("100.128.0.1")), kPort},
      {"port unspecified", controller, withPort(port("0.0.0.0")), kPort},
      {"port empty address", controller, withPort(port("")), kPort},
      {"port address with tab", controller, withPort(port("10.0.0.1\t")), kPort},
      {"port public", controller, withPort(port("8.8.8.8")), kPort},
      {"port udp", controller, withPort(port("10.0.0.1", 1, 1, "udp")), kPort},
      {"port Tcp", controller, withPort(port("10.0.0.1", 1, 1, "Tcp")), kPort},
      {"host port 0", controller, withPort(port("10.0.0.1", 0, 1)), kPort},
      {"container port 65536", controller, withPort(port("10.0.0.1", 1, 65536)), kPort},
      {"ports 1 and 65535", controller, withPort(port("10.0.0.1", 1, 65535)), ""},
      // Rule 14
      {"no cpu", ondrel, [](Allocation& a) { a.resources.cpu_cores = 0; }, kResources},
      {"no memory", ondrel, [](Allocation& a) { a.resources.memory_bytes = 0; }, kResources},
      // Order: the first failing rule decides.
      {"bad kind before bad version", ondrel,
       [](Allocation& a) {
         // Kind and version are both wrong; the kind is looked up first and decides the message.
         a.kind = "x";
         a.spec->version = "v9";
       },
       kKind},
      {"bad entrypoint before bad resources", ondrel,
       [](Allocation& a) {
         // The entry point is checked long before the resources, so its message must win.
         a.spec->entrypoint = "/x";
         a.resources = {};
       },
       kEntrypoint},
  };
}

// Runs the table through validateAllocation. The CA path is empty throughout, which also shows
// that allocations not asking for the CA need none configured.
TEST(ValidateAllocationTest, AppliesEveryRuleInOrder) {
  for (const auto& c : cases()) {
    Allocation allocation = c.base();
    c.change(allocation);
    auto verdict = validateAllocation(allocation, "");
    if (c.refusal.empty()) {
      // GoogleTest evaluates the streamed text only on failure, so error() is not called on an
      // admitted verdict.
      EXPECT_TRUE(verdict) << c.name << ": " << verdict.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads an error that exists only after a
      // refusal. It also ends the whole test, so the remaining cases do not run.
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error().message(), c.refusal) << c.name;
    }
  }
}

// Exercises the CA check with real files. The accepted link shows that symbolic links are
// followed. The relative path, the blank one, the one with a comma and the wrong mount path fail
// on text alone, while the directory and the missing file pass that stage and fail on file status.
TEST(ValidateAllocationTest, ManagerCANeedsAnAbsoluteRegularFile) {
  testsupport::TempDir dir;
  // The content need not be a certificate, since validation looks only at the file's status.
  testsupport::writeFile(dir.file("ca.pem"), "pem");
  ::symlink(dir.file("ca.pem").c_str(), dir.file("link.pem").c_str());
  // The CA path configured on the server, the path the spec asks for inside the container, and the
  // expected message, again empty when admitted.
  struct caCase {
    std::string tlsCA;
    std::string mountPath;
    std::string refusal;
  };
  // Must equal the fixed mount path in the validator; a spec naming another, such as /etc/ca.crt,
  // is refused even when the CA file is good.
  const std::string mount = "/run/ondrel-cluster/manager-ca.crt";
  const caCase caCases[] = {
      {dir.file("ca.pem"), mount, ""},
      {dir.file("link.pem"), mount, ""},
      {"ca.pem", mount, kCA},
      {" ", mount, kCA},
      {dir.file("a,b.pem"), mount, kCA},
      {dir.file("ca.pem"), "/etc/ca.crt", kCA},
      {dir.path(), mount, "configured Manager CA is not a regular file"},
      {dir.file("missing.pem"), mount, "configured Manager CA is not a regular file"},
  };
  for (const auto& c : caCases) {
    Allocation allocation = admittedOndrel();
    // Without this flag the validator returns before looking at either path, and the refusal cases
    // would be admitted.
    allocation.spec->use_manager_ca = true;
    allocation.spec->manager_ca_path = c.mountPath;
    auto verdict = validateAllocation(allocation, c.tlsCA);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict) << c.tlsCA << ": " << verdict.error().message();
    } else {
      ASSERT_FALSE(verdict) << c.tlsCA;
      EXPECT_EQ(verdict.error().message(), c.refusal) << c.tlsCA;
    }
  }
  // Without the mount the CA setting is not looked at.
  EXPECT_TRUE(validateAllocation(admittedOndrel(), "relative.pem"));
}

}  // namespace
}  // namespace executor
