/*
 * Creates, keeps, replaces and removes allocation containers through the docker client.
 * ensureDockerContainer inspects the name first and decides by owner and placement epoch; an
 * absent or older container leads to createContainer, which readies the image, writes the
 * environment file and runs the arguments from runArguments. The removal methods meet in
 * removeInspectedContainer, which checks owner and epoch before anything is deleted. No ownership
 * is remembered here: the labels runArguments writes are the ones decodeInspection reads back, so
 * the two must change together.
 */
#include <unistd.h>

#include "base/json.h"
#include "base/logger.h"
#include "base/strings.h"
#include "domain/docker_cli.h"
#include "executor/container_listing.h"
#include "executor/environment_file.h"
#include "executor/executor.h"
#include "executor/registry_hosts.h"
#include "executor/registry_trust.h"
#include "operations/container_name.h"

namespace executor {
namespace {

namespace docker = domain::docker;

std::vector<std::string> withArguments(std::span<const std::string_view> fixed,
                                       std::initializer_list<std::string> rest) {
  std::vector<std::string> arguments(fixed.begin(), fixed.end());
  arguments.insert(arguments.end(), rest.begin(), rest.end());
  return arguments;
}

std::string label(std::string_view key, std::string_view value) { return std::string(key) + "=" + std::string(value); }

base::Error malformedOwnership() { return base::Error("Docker returned malformed allocation ownership metadata"); }

// Gives either a container with no owner, or one with both an owner and an epoch. The steps below
// refuse anything in between, so code that has matched the owner can compare epochs without a
// further check.
base::Result<containerInspection> decodeInspection(std::string_view output) {
  auto value = base::json::parse(base::trimSpace(output));
  if (!value || !value->is_object()) return base::fail(malformedOwnership());
  containerInspection inspection;
  std::map<std::string, std::string> labels;
  const auto& object = value->get_object();
  if (!base::json::readString(object, "Id", inspection.id)) return base::fail(malformedOwnership());
  auto state = base::json::readObject(object, "State");
  auto config = base::json::readObject(object, "Config");
  if (!state || !config) return base::fail(malformedOwnership());
  if (*state != nullptr && !base::json::readString(**state, "Status", inspection.status)) {
    return base::fail(malformedOwnership());
  }
  // A null config leaves the label map empty, so the container decodes as one without an owner
  // rather than as an error.
  if (*config != nullptr && !base::json::readStringMap(**config, "Labels", labels)) {
    return base::fail(malformedOwnership());
  }
  // Id and status are needed by ensureDockerContainer, which returns the one and compares the
  // other.
  if (inspection.id.empty() || inspection.status.empty()) return base::fail(malformedOwnership());

  auto owner = labels.find(std::string(docker::kAllocationIDLabel));
  // The epoch label is not looked at without an owner, so a foreign container with an odd value
  // there still decodes.
  if (owner == labels.end() || base::isBlank(owner->second)) return inspection;
  auto epochLabel = labels.find(std::string(docker::kPlacementEpochLabel));
  // An owner without an epoch could not be ordered against a placement, so it is refused instead
  // of being taken as epoch zero.
  if (epochLabel == labels.end() || base::isBlank(epochLabel->second)) return base::fail(malformedOwnership());
  auto epoch = parsePlacementEpoch(epochLabel->second);
  if (!epoch) return base::failf("Docker allocation placement epoch is invalid");
  inspection.owner = owner->second;
  inspection.epoch = *epoch;
  return inspection;
}

// Removes the environment file however `docker run` ends.
class environmentFileGuard {
 public:
  explicit environmentFileGuard(std::string path) : path_(std::move(path)) {}
  ~environmentFileGuard() { ::unlink(path_.c_str()); }
  // A copy would unlink the same path when it went out of scope, possibly while the file was still
  // needed.
  environmentFileGuard(const environmentFileGuard&) = delete;
  environmentFileGuard& operator=(const environmentFileGuard&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

base::Result<containerInspection> allocationExecutor::inspectContainer(const base::ContextPtr& ctx,
                                                                       const std::string& name) {
  auto output = docker(ctx, docker::kCallLimit, withArguments(docker::kInspectFormatArgs, {name}));
  if (!output) return base::fail(output.error());
  return decodeInspection(*output);
}

base::Status allocationExecutor::removeManagedContainer(const base::ContextPtr& ctx, const std::string& name,
                                                        const std::string& allocationID, int64_t highestEpoch) {
  // An invalid name is an error here, whereas removeRenamedContainer treats one as nothing to do.
  if (!operations::validContainerName(name)) return base::failf("managed runtime name is invalid");
  auto inspection = inspectContainer(ctx, name);
  if (!inspection) {
    // An absent container counts as removed, so the call can be repeated after a success.
    if (dockerObjectNotFound(inspection.error())) return {};
    return base::fail(inspection.error());
  }
  return removeInspectedContainer(ctx, name, *inspection, allocationID, highestEpoch);
}

base::Status allocationExecutor::removeRenamedContainer(const base::ContextPtr& ctx, const std::string& oldName,
                                                        const Allocation& allocation) {
  // Only admitted names were ever created; any other name holds nothing of ours.
  if (!operations::validContainerName(oldName)) return {};
  auto inspection = inspectContainer(ctx, oldName);
  if (!inspection) {
    if (dockerObjectNotFound(inspection.error())) return {};
    return base::fail(inspection.error());
  }
  // Another owner under the old name is no failure, since the name may have passed to someone
  // else. Without this check removeInspectedContainer would answer with a refusal.
  if (!inspection->ownedBy(allocation.id)) return {};
  return removeInspectedContainer(ctx, oldName, *inspection, allocation.id, allocation.placement_epoch);
}

// The last gate before deletion. The inspection must be of the container called `name`, because
// the checks use the inspection while the removal goes by name.
base::Status allocationExecutor::removeInspectedContainer(const base::ContextPtr& ctx, const std::string& name,
                                                          const containerInspection& inspection,
                                                          const std::string& allocationID, int64_t highestEpoch) {
  if (!inspection.ownedBy(allocationID)) {
    return base::failf("refusing to remove runtime {} owned by another allocation", name);
  }
  // Equal epochs may go, newer ones may not: with a highest epoch of 2, containers at 1 and 2 are
  // removed and one at 3 is refused.
  if (inspection.epoch > highestEpoch) {
    return base::failf("refusing to remove runtime {} at newer placement epoch {}", name, inspection.epoch);
  }
  auto removed = docker(ctx, docker::kCallLimit, withArguments(docker::kRemoveArgs, {name}));
  if (!removed) return base::fail(removed.error());
  return {};
}

// Brings the container for this placement into being and returns its id. For an allocation at
// epoch 2, a container at 2 is kept, one at 3 is an error, and one at 1 is removed and replaced.
// The spec must be present, as it is read without a check.
base::Result<std::string> allocationExecutor::ensureDockerContainer(const base::ContextPtr& ctx,
                                                                    const Allocation& allocation) {
  const std::string& name = allocation.spec->runtime_name;
  auto inspection = inspectContainer(ctx, name);
  if (inspection) {
    if (!inspection->ownedBy(allocation.id)) {
      return base::failf("runtime {} exists but is not owned by allocation {}", name, allocation.id);
    }
    // At the same epoch the container is kept as it is and its settings are not compared, so a
    // changed spec takes effect here only with a new epoch.
    if (inspection->epoch == allocation.placement_epoch) {
      if (inspection->status != docker::kRunningState) {
        auto started = docker(ctx, docker::kCallLimit, {std::string(docker::kStartCommand), name});
        if (!started) return base::fail(started.error());
      }
      return inspection->id;
    }
    if (inspection->epoch > allocation.placement_epoch) {
      return base::failf("runtime {} has newer placement epoch {}", name, inspection->epoch);
    }
    // The removal inspects again, and passing the epoch just seen as the limit makes it refuse if
    // a newer container has taken the name in between.
    if (auto removed = removeManagedContainer(ctx, name, allocation.id, inspection->epoch); !removed) {
      return base::fail(removed.error());
    }
  } else if (!dockerObjectNotFound(inspection.error())) {
    // Creation follows just when Docker says the container does not exist. After any other failure
    // one may still be there, so the error is returned.
    return base::fail(inspection.error());
  }
  return createContainer(ctx, allocation);
}

base::Result<std::string> allocationExecutor::createContainer(const base::ContextPtr& ctx,
                                                              const Allocation& allocation) {
  const AllocationSpec& spec = *allocation.spec;
  // The image comes first, so the environment file is not on disk during a pull that may take
  // long.
  if (auto image = ensureAllocationImage(ctx, spec.image); !image) return base::fail(image.error());
  auto path = writeAllocationEnvironment(spec.environment);
  if (!path) return base::fail(path.error());
  // The guard takes over the path at once and lives until the function returns, because docker
  // reads the file while the run command executes.
  environmentFileGuard environment(std::move(*path));
  auto output = docker(ctx, docker::kPullAndRunLimit, runArguments(allocation, environment.path()));
  if (!output) return base::fail(output.error());
  // A detached run prints the new container's id and a newline; trimmed, it is the same kind of id
  // the inspection reports.
  return std::string(base::trimSpace(*output));
}

// Builds the complete command line. Each value is an argument of its own and no shell is involved,
// so spaces and quotes need no escaping.
std::vector<std::string> allocationExecutor::runArguments(const Allocation& allocation,
                                                          const std::string& environmentFile) const {
  const AllocationSpec& spec = *allocation.spec;
  std::vector<std::string> args(std::begin(docker::kRunDetachedArgs), std::end(docker::kRunDetachedArgs));
  auto add = [&args](std::initializer_list<std::string> more) { args.insert(args.end(), more.begin(), more.end()); };
  add({"--name", spec.runtime_name, "--restart", "unless-stopped"});
  // These three labels are what later listings and inspections recognise the container by.
  add({"--label", label(docker::kManagedLabel, "true"), "--label", label(docker::kAllocationIDLabel, allocation.id),
       "--label", label(docker::kPlacementEpochLabel, std::to_string(allocation.placement_epoch))});
  add({"--cpus", std::to_string(allocation.resources.cpu_cores), "--memory",
       std::to_string(allocation.resources.memory_bytes), "--env-file", environmentFile});
  std::string_view networkMode = base::trimSpace(spec.network_mode);
  if (!networkMode.empty()) add({"--network", std::string(networkMode)});
  for (const auto& [key, value] : spec.labels) add({"--label", label(key, value)});
  for (const auto& volume : spec.volumes) {
    // Split at the first colon: "data:/var/lib" becomes source "data" and target "/var/lib".
    auto colon = volume.find(':');
    add({"--mount", "type=volume,source=" + volume.substr(0, colon) + ",target=" + volume.substr(colon + 1)});
  }
  // On the host network the container uses the host's ports directly, so there is nothing to
  // publish. Otherwise host port 8080 to container port 80 ends in ":8080:80/tcp".
  if (!base::equalFoldASCII(networkMode, "host")) {
    for (const auto& port : spec.ports) {
      add({"--publish", fmt::format("{}:{}:{}/{}", port.host_ip, port.host_port, port.container_port, port.protocol)});
    }
  }
  if (spec.use_manager_ca) {
    add({"--mount", "type=bind,source=" + settings_.TLSCA + ",target=" + spec.manager_ca_path + ",readonly"});
  }
  // The image closes docker's own options: whatever follows it goes to the entrypoint, so options
  // have to be added above and the spec's arguments below.
  add({"--entrypoint", spec.entrypoint, spec.image});
  if (spec.arguments) args.insert(args.end(), spec.arguments->begin(), spec.arguments->end());
  return args;
}

base::Status allocationExecutor::ensureAllocationImage(const base::ContextPtr& ctx, const std::string& image) {
  if (base::isBlank(image)) return base::failf("allocation image is required");
  // Trust set-up is a best effort: the pull may work without it, so a failure is logged and the
  // pull still tried.
  if (auto trusted = ensureDockerManagerCATrust(settings_.TLSCA, settings_.Manager); !trusted) {
    base::log::warn("docker manager CA trust refresh failed before pull", {{"err", trusted.error()}, {"image", image}});
  }
  auto hosts = dockerRegistryHostsForImage(image);
  if (!hosts.empty()) {
    if (auto trusted = ensureDockerManagerCATrustForHosts(settings_.TLSCA, hosts); !trusted) {
      base::log::warn("docker image registry CA trust failed",
                      {{"err", trusted.error()}, {"image", image}, {"hosts", hosts.front()}});
    }
  }
  // Pulled even if a local copy exists, so a tag that has moved in the registry is picked up.
  auto pulled = docker(ctx, docker::kPullAndRunLimit, {std::string(docker::kPullCommand), image});
  if (pulled) return {};
  // When the registry cannot deliver, an image already on the host will do. If that is missing
  // too, the pull error is returned, as it holds the real reason.
  if (docker(ctx, docker::kCallLimit, withArguments(docker::kImageInspectArgs, {image}))) return {};
  return base::fail(pulled.error());
}

}  // namespace executor
