/*
 * Turns the agent's flag registrations into the records that the manual page, the README table and
 * the completions are rendered from. The flags are described in an environment where no variable
 * is set, and two tables kept here then add what the registrations do not say: which variable
 * supplies a flag, and which defaults come from the machine. A table entry that names an
 * unregistered flag is an error, so renaming a flag stops the generator until the tables follow.
 */
#include "flagdoc/flag_docs.h"

#include <algorithm>
#include <optional>

#include "agent/cli.h"

namespace flagdoc {
namespace {

// An empty flag marks a variable that supplies none; it is still listed in the manual page but
// skipped when flags are annotated. The page keeps this order.
constexpr environmentVariable kEnvironment[] = {
    {agent::kEnrollmentTokenVariable, "token",
     "The one-time enrollment token, used as given. Keeps the token off the command line, where every local user "
     "could read it."},
    {"ONDREL_CLUSTER_STORAGE_GATEWAY_KEY", "storage-gateway-key",
     "The storage gateway's shared key, used as given; the key file is then not read."},
    {"ONDREL_CLUSTER_SERVER_ARTIFACT_TRUST_KEY", "artifact-trust-key",
     "The trusted update-signing key as key-id=base64-public-key, used as given."},
    {"ONDREL_CLUSTER_WIREGUARD_GO_BINARY", "wireguard-go-binary",
     "The userspace WireGuard program; blanks around it are dropped, and a blank value means the default."},
    {"ONDREL_CLUSTER_WIREGUARD_RUNTIME_DIR", "wireguard-runtime-dir",
     "The userspace WireGuard socket directory; blanks around it are dropped, and a blank value means the default."},
    {"ONDREL_CLUSTER_DOCKER_CERTS_D", "",
     "Root of Docker's per-registry trust directories, where the agent installs the Manager's CA for image pulls; "
     "blanks around it are dropped, and a blank or unset value means /etc/docker/certs.d."},
    {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY", "",
     "Proxies for connections to the Manager, with their usual meaning (the lower-case spellings too). Proxy "
     "credentials belong in the environment file, never on the command line."},
};

// Defaults that the agent looks up on the machine it runs on.
struct machineDefault {
  std::string_view flag;
  std::string_view note;
};
constexpr machineDefault kMachineDefaults[] = {
    {"hostname", "the machine's host name"},
};

// Answers "unset" for each name and sets no host name, so values of the calling process do not
// turn up as defaults.
agent::startupEnvironment emptyEnvironment() {
  agent::startupEnvironment env;
  env.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return env;
}

// Returns a pointer into docs, valid until the vector grows, or null when no flag has that name.
flagDoc* findDoc(std::vector<flagDoc>& docs, std::string_view name) {
  auto found = std::find_if(docs.begin(), docs.end(), [&](const flagDoc& d) { return d.name == name; });
  return found == docs.end() ? nullptr : &*found;
}

}  // namespace

std::span<const environmentVariable> environmentVariables() { return kEnvironment; }

base::Result<std::vector<flagDoc>> agentFlagDocs() {
  std::vector<flagDoc> docs;
  for (auto& d : agent::describeFlags(emptyEnvironment())) {
    docs.push_back(flagDoc{.name = std::move(d.name),
                           .placeholder = std::move(d.placeholder),
                           .help = std::move(d.help),
                           .defaultValue = std::move(d.defaultText),
                           .isString = d.isString});
  }
  // Runs once docs is complete, since findDoc searches the whole list. Two variables naming the
  // same flag would leave only the later one on record.
  for (const auto& variable : kEnvironment) {
    if (variable.flag.empty()) continue;
    flagDoc* doc = findDoc(docs, variable.flag);
    if (doc == nullptr) return base::failf("environment variable {} names unknown flag -{}", variable.name, variable.flag);
    doc->environment = variable.name;
  }
  for (const auto& machine : kMachineDefaults) {
    flagDoc* doc = findDoc(docs, machine.flag);
    if (doc == nullptr) return base::failf("machine default names unknown flag -{}", machine.flag);
    doc->defaultNote = machine.note;
  }
  return docs;
}

// An unknown flag and a flag with an empty default give the same error, so callers never receive
// an empty path.
base::Result<std::string> defaultOf(std::span<const flagDoc> docs, std::string_view flag) {
  for (const auto& d : docs) {
    if (d.name == flag && !d.defaultValue.empty()) return d.defaultValue;
  }
  return base::failf("flag -{} has no default to document", flag);
}

}  // namespace flagdoc
