/*
 * Answers docker command lines from containers and images held in memory. run() drops the program
 * name, records the arguments and calls the onCall hook, then checks for cancellation and forced
 * failures before runCommand() picks an answer by the first argument. The commands share one
 * state: run, start, rm and pull change it, while inspect, image and ps read it. Tests can also
 * fill that state directly or through add().
 */
#include "executor/testing/fake_docker.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/fsx.h"
#include "base/json.h"
#include "executor/container_listing.h"

namespace executor::testing {
namespace {

const std::vector<std::string> kContainerType = {"--type", "container"};

base::proc::Outcome succeed(std::string output = {}) {
  base::proc::Outcome outcome;
  outcome.exitCode = 0;
  outcome.output = std::move(output);
  return outcome;
}

base::proc::Outcome failWith(std::string errors) {
  base::proc::Outcome outcome;
  outcome.exitCode = 1;
  outcome.errorOutput = std::move(errors);
  outcome.status = base::fail(base::Error("exit status 1"));
  return outcome;
}

std::string inspectJSON(const fakeContainer& container) {
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.field("Id", container.id);
  w.key("State");
  w.beginObject();
  w.field("Status", container.status);
  w.endObject();
  w.key("Config");
  w.beginObject();
  w.field("Labels", container.labels);
  w.endObject();
  w.endObject();
  return out + "\n";
}

// A missing label reads as an empty string, so callers cannot tell it from a label set to nothing.
std::string label(const fakeContainer& container, const std::string& key) {
  auto found = container.labels.find(key);
  return found == container.labels.end() ? std::string() : found->second;
}

// A container the listing does not name: its state alone.
std::string quoted(const std::string& state) {
  std::string out;
  base::json::Writer w(out);
  w.string(state);
  return out + "\n";
}

// As Docker's json template function prints each field.
std::string listingLine(const std::string& name, const fakeContainer& container) {
  std::string out;
  base::json::Writer w(out);
  w.beginArray();
  // The order is the row's format: name, id, state, allocation id, epoch. Labels the container
  // lacks become empty strings, so a row has five elements either way.
  for (const std::string& field : {name, container.id, container.status, label(container, "ondrel-cluster.allocation-id"),
                                   label(container, "ondrel-cluster.placement-epoch")}) {
    w.string(field);
  }
  w.endArray();
  return out + "\n";
}

}  // namespace

// Reusing a name replaces id, status and labels but keeps the old runArguments and environment,
// because operator[] returns the existing entry. The returned reference stays valid until that
// entry is erased, since std::map does not move its elements.
fakeContainer& FakeDocker::add(const std::string& name, const std::string& allocationID, int64_t epoch,
                               std::string status) {
  fakeContainer& container = containers[name];
  // Zero-padded to 64 hex digits, so the first id is 63 zeros and a 1. createContainer() draws
  // from the same counter, which keeps ids from the two paths distinct.
  container.id = fmt::format("{:064x}", nextId_++);
  container.status = std::move(status);
  container.labels = {{"ondrel-cluster.managed", "true"},
                      {"ondrel-cluster.allocation-id", allocationID},
                      {"ondrel-cluster.placement-epoch", std::to_string(epoch)}};
  return container;
}

size_t FakeDocker::count(const std::string& command) const {
  return std::count_if(calls.begin(), calls.end(),
                       [&](const auto& call) { return !call.empty() && call.front() == command; });
}

base::proc::Outcome FakeDocker::run(const base::proc::Options& options) {
  std::vector<std::string> args(options.argv.begin() + 1, options.argv.end());
  // Recorded before anything can fail, so count() includes cancelled and failed calls.
  calls.push_back(args);
  if (onCall) onCall(args);
  // Checked after the hook, so a test can cancel the context inside onCall and have this same call
  // end as killed, without reaching runCommand().
  if (options.ctx && options.ctx->done()) {
    base::proc::Outcome killed;
    killed.status = base::fail(options.ctx->errOrCancelled());
    return killed;
  }
  if (!args.empty() && failingCommands.contains(args.front())) {
    return failWith("Error response from daemon: daemon error\n");
  }
  return runCommand(args);
}

base::proc::Outcome FakeDocker::runCommand(const std::vector<std::string>& args) {
  const std::string& command = args.at(0);
  if (command == "inspect") {
    auto found = containers.find(args.back());
    if (found != containers.end()) return succeed(inspectJSON(found->second));
    // Without "--type container" an image of that name answers instead.
    bool containersOnly = std::search(args.begin(), args.end(), kContainerType.begin(), kContainerType.end()) != args.end();
    // This answer has no State object, which sets it apart from a container's.
    if (!containersOnly && localImages.contains(args.back())) return succeed(R"({"Id":"sha256:0","Config":{}})" "\n");
    return failWith("Error: No such object: " + args.back() + "\n");
  }
  if (command == "start") {
    auto found = containers.find(args.back());
    if (found == containers.end()) return failWith("Error: No such container: " + args.back() + "\n");
    found->second.status = "running";
    return succeed(args.back() + "\n");
  }
  if (command == "rm") {
    // Erasing an unknown name does nothing, so rm succeeds for a missing container where start
    // fails.
    containers.erase(args.back());
    return succeed(args.back() + "\n");
  }
  if (command == "pull") {
    if (!registryReachable) return failWith("Error response from daemon: pull access denied for " + args.back() + "\n");
    localImages.insert(args.back());
    return succeed();
  }
  if (command == "image") {
    if (localImages.contains(args.back())) return succeed("[{}]\n");
    return failWith("Error: No such image: " + args.back() + "\n");
  }
  if (command == "ps") {
    if (psFails) return failWith("Cannot connect to the Docker daemon\n");
    // The four-iterator form also compares lengths, so an extra or missing argument is refused as
    // well as a changed one.
    if (!std::equal(args.begin(), args.end(), std::begin(kContainerListingArgs), std::end(kContainerListingArgs))) {
      return failWith("unexpected listing\n");
    }
    std::string listing;
    for (const auto& [name, container] : containers) {
      // Only managed containers show their name and id. Rows come out in name order because the
      // map is sorted.
      bool managed = label(container, "ondrel-cluster.managed") == "true";
      listing += managed ? listingLine(name, container) : quoted(container.status);
    }
    return succeed(listing);
  }
  if (command == "run") return createContainer(args);
  return failWith("unknown command " + command + "\n");
}

base::proc::Outcome FakeDocker::createContainer(const std::vector<std::string>& args) {
  // Returns the word after the first occurrence of the flag, or an empty string when the flag is
  // absent or last. Only the two-word form is understood: "--name web" gives "web", "--name=web"
  // gives nothing.
  auto value = [&](std::string_view flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
  };
  std::string name = value("--name");
  // Tested before an id is drawn, so a refused run leaves both the existing container and the
  // counter untouched.
  if (containers.contains(name)) {
    return failWith("Error response from daemon: Conflict. The container name is already in use\n");
  }
  fakeContainer container;
  container.id = fmt::format("{:064x}", nextId_++);
  container.runArguments = args;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--label") continue;
    auto equals = args[i + 1].find('=');
    // Splits at the first equals sign, so "a=b=c" stores "b=c" under "a". A repeated key keeps its
    // last value.
    container.labels[args[i + 1].substr(0, equals)] = args[i + 1].substr(equals + 1);
  }
  // Read at creation, so a test can still inspect the content after the file is gone. A failed
  // read leaves the environment empty.
  if (auto content = base::fsx::readFile(value("--env-file"))) container.environment = *content;
  // Copied first because the next line moves the container away.
  std::string id = container.id;
  containers[name] = std::move(container);
  return succeed(id + "\n");
}

}  // namespace executor::testing
