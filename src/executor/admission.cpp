/*
 * Decides whether an allocation may run, returning either an empty status or the message of the
 * first rule it breaks. validateAllocation drives the checks in a fixed order: id, kind, the
 * fields of the spec, the Manager CA and last the resources. The kind is looked up early in a
 * constant table, and the row found there supplies the name prefix, entry points, volume targets
 * and port permission that later checks compare against. The small predicates answer true or false
 * and leave the wording of the refusal to their caller. No state is kept between calls.
 */
#include "executor/admission.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "base/netip.h"
#include "base/strings.h"
#include "operations/container_name.h"

namespace executor {
namespace {

// One row of the admission table. The views and spans own nothing, so what they refer to must
// outlive the table, as the constant arrays below do.
struct admittedKind {
  std::string_view kind;
  std::string_view namePrefix;
  std::span<const std::string_view> entrypoints;
  std::span<const std::string_view> volumeTargets;
  bool mayPublishPorts;
};

constexpr std::string_view kControllerEntrypoints[] = {"/usr/local/bin/ondrel-controller-runtime",
                                                       "/usr/local/bin/ondrel-agent"};
constexpr std::string_view kOndrelEntrypoints[] = {"/usr/local/bin/ondrel-node-entrypoint"};
constexpr std::string_view kControllerVolumeTargets[] = {"/var/lib/ondrel-cluster"};
// Targets differ by kind: /var/lib/ondrel is accepted here but refused for a controller.
constexpr std::string_view kOndrelVolumeTargets[] = {"/var/lib/ondrel-cluster", "/var/lib/ondrel"};

constexpr admittedKind kAdmittedKinds[] = {
    {"controller", "ondrel-controller-", kControllerEntrypoints, kControllerVolumeTargets, true},
    {"ondrel", "ondrel-deploy-", kOndrelEntrypoints, kOndrelVolumeTargets, false},
};

// These limits are inclusive, so 512 bytes pass and 513 are refused. Text limits count bytes, not
// characters, because they are compared with size().
constexpr size_t kMaxImageBytes = 512;
constexpr size_t kMaxArguments = 128;
constexpr size_t kMaxArgumentBytes = 4096;
constexpr size_t kMaxEnvironment = 64;
constexpr size_t kMaxEnvironmentNameLength = 128;
constexpr size_t kMaxEnvironmentValueBytes = 8192;
constexpr size_t kMaxVolumes = 8;
constexpr size_t kMaxPorts = 8;
constexpr size_t kMaxLabels = 32;
constexpr int64_t kMaxPort = 65535;

constexpr std::string_view kManagedLabelPrefix = "ondrel-cluster.";
// The ownership labels the executor sets itself.
constexpr std::string_view kReservedLabels[] = {"ondrel-cluster.managed", "ondrel-cluster.allocation-id",
                                                "ondrel-cluster.placement-epoch"};
constexpr std::string_view kManagerCAMountPath = "/run/ondrel-cluster/manager-ca.crt";

// Matches the exact spelling, so "Controller" finds nothing. The pointer leads into the constant
// table and stays valid; null means an unknown kind and must be tested before use.
const admittedKind* findKind(std::string_view kind) {
  for (const auto& admitted : kAdmittedKinds) {
    if (admitted.kind == kind) return &admitted;
  }
  return nullptr;
}

bool contains(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Carriage return, line feed and NUL would split or cut what Docker reads.
bool hasForbiddenCharacter(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop before it. Tabs are not in the set and pass.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The empty check must come before front() and begin() + 1, which need at least one character.
// "_1" and "A1" pass; "1A" and "path" do not.
bool validEnvironmentName(std::string_view name) {
  if (name.empty() || name.size() > kMaxEnvironmentNameLength) return false;
  auto upperOrUnderscore = [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!upperOrUnderscore(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return upperOrUnderscore(c) || (c >= '0' && c <= '9'); });
}

bool validEnvironment(const std::map<std::string, std::string>& environment) {
  return std::all_of(environment.begin(), environment.end(), [](const auto& entry) {
    return validEnvironmentName(entry.first) && entry.second.size() <= kMaxEnvironmentValueBytes &&
           !hasForbiddenCharacter(entry.second);
  });
}

// Docker splits "--label key=value" at the first "=", so a key holding one
// would set another label, a reserved one included.
bool validLabels(const std::map<std::string, std::string>& labels) {
  return std::all_of(labels.begin(), labels.end(), [](const auto& entry) {
    const auto& [key, value] = entry;
    // Reserved names are compared whole, so only an exact match is caught by that test; the search
    // for "=" covers keys that merely begin with one.
    return key.starts_with(kManagedLabelPrefix) && !contains(kReservedLabels, key) &&
           key.find('=') == std::string::npos && !base::hasControlCharacter(key) &&
           !base::hasControlCharacter(value);
  });
}

// Accepts "name:target" where the name is the container's own name, a dash and more. Since the
// split is at the first colon, a suffix such as ":ro" stays in the target and fails the exact
// comparison.
bool validVolume(std::string_view volume, std::string_view runtimeName, const admittedKind& kind) {
  auto colon = volume.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = volume.substr(0, colon);
  std::string_view target = volume.substr(colon + 1);
  // The size comparison keeps the index within the name. For the container "ondrel-deploy-a",
  // position 15 must be a dash, so "ondrel-deploy-a-data" passes and "ondrel-deploy-adata" does
  // not.
  return operations::validContainerName(name) && name.size() > runtimeName.size() && name.starts_with(runtimeName) &&
         name[runtimeName.size()] == '-' && contains(kind.volumeTargets, target);
}

bool carrierGradeNATAddress(const base::netip::Addr& addr) {
  if (!addr.is4()) return false;
  auto bytes = addr.as4();
  return bytes[0] == 100 && (bytes[1] & 0xC0) == 64;
}

bool validPort(const AllocationPort& port) {
  // The address reaches Docker untrimmed.
  if (base::hasControlCharacter(port.host_ip)) return false;
  // Only the parser sees the trimmed text, so surrounding spaces are tolerated while a tab has
  // already been refused above.
  auto addr = base::netip::Addr::parse(base::trimSpace(port.host_ip));
  if (!addr) return false;
  if (!addr->isPrivate() && !carrierGradeNATAddress(*addr)) return false;
  // The numbers arrive as 64-bit values and are compared at that width, so 65536 is refused rather
  // than wrapping to 0.
  auto inRange = [](int64_t number) { return number >= 1 && number <= kMaxPort; };
  return inRange(port.host_port) && inRange(port.container_port) && port.protocol == "tcp";
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts as one. A failed call, such as
  // for a missing path, gives the same answer as a directory.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

base::Status refuse(std::string_view message) { return base::fail(base::Error(std::string(message))); }

// Does nothing unless the spec asks for the CA, so a bad setting cannot block other allocations.
// The path is judged as text first, and only then is the file system consulted.
base::Status validateManagerCA(const AllocationSpec& spec, const std::string& tlsCA) {
  if (!spec.use_manager_ca) return {};
  if (base::isBlank(tlsCA) || !tlsCA.starts_with('/') || tlsCA.find(',') != std::string::npos ||
      spec.manager_ca_path != kManagerCAMountPath) {
    return refuse("allocation requires a configured Manager CA");
  }
  if (!isRegularFile(tlsCA)) return refuse("configured Manager CA is not a regular file");
  return {};
}

}  // namespace

base::Status validateAllocationID(std::string_view id) {
  if (base::isBlank(id)) return refuse("allocation id is required");
  return {};
}

base::Status validateAllocation(const Allocation& allocation, const std::string& tlsCA) {
  if (auto identified = validateAllocationID(allocation.id); !identified) return identified;
  const admittedKind* kind = findKind(allocation.kind);
  // The kind and the spec are tested together and share one message; both must hold before the
  // pointer and the optional are dereferenced below.
  if (kind == nullptr || !allocation.spec) return refuse("executor accepts only Controller or Ondrel allocations");
  const AllocationSpec& spec = *allocation.spec;
  if (spec.version != "v1" || spec.runtime != "docker") return refuse("unsupported allocation spec version or runtime");
  if (!operations::validContainerName(spec.runtime_name) || !spec.runtime_name.starts_with(kind->namePrefix)) {
    return refuse("allocation runtime name is outside the managed namespace");
  }
  // No reference begins with "-"; Docker would read one as an option.
  if (spec.image.empty() || spec.image.size() > kMaxImageBytes || base::hasControlCharacter(spec.image) ||
      spec.image.starts_with('-')) {
    return refuse("invalid allocation image");
  }
  // Any network passes, but its name reaches Docker's arguments.
  if (base::hasControlCharacter(base::trimSpace(spec.network_mode))) return refuse("allocation network mode is invalid");
  if (!contains(kind->entrypoints, spec.entrypoint)) return refuse("allocation entrypoint is not allowed");
  // Absent arguments count as none, so they meet the limit and skip the content check.
  size_t argumentCount = spec.arguments ? spec.arguments->size() : 0;
  // Counts are checked before contents, which bounds the work of the loops that follow.
  if (argumentCount > kMaxArguments || spec.environment.size() > kMaxEnvironment || spec.volumes.size() > kMaxVolumes ||
      spec.ports.size() > kMaxPorts || spec.labels.size() > kMaxLabels) {
    return refuse("allocation spec exceeds executor limits");
  }
  // An argument that is too long gets the same message as one with a forbidden character.
  if (spec.arguments && !std::all_of(spec.arguments->begin(), spec.arguments->end(), [](const std::string& argument) {
        return argument.size() <= kMaxArgumentBytes && !hasForbiddenCharacter(argument);
      })) {
    return refuse("allocation argument contains invalid control characters");
  }
  if (!validEnvironment(spec.environment)) return refuse("allocation environment is invalid");
  if (!validLabels(spec.labels)) return refuse("allocation label is outside the managed namespace");
  if (!std::all_of(spec.volumes.begin(), spec.volumes.end(),
                   [&](const std::string& volume) { return validVolume(volume, spec.runtime_name, *kind); })) {
    return refuse("allocation volume is outside the managed namespace");
  }
  // Tested before the ports themselves, so a kind that may not publish gets this message even for
  // a well-formed private address.
  if (!kind->mayPublishPorts && !spec.ports.empty()) return refuse("Ondrel allocations cannot publish host ports");
  if (!std::all_of(spec.ports.begin(), spec.ports.end(), validPort)) {
    return refuse("allocation port must bind TCP on a private virtual-network address");
  }
  if (auto ca = validateManagerCA(spec, tlsCA); !ca) return ca;
  // Only these two amounts are examined, and 1 is the lowest value accepted for either.
  if (allocation.resources.cpu_cores < 1 || allocation.resources.memory_bytes < 1) {
    return refuse("allocation resource request is invalid");
  }
  return {};
}

}  // namespace executor
