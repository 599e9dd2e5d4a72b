/*
 * Holds the manual page, the README table and the roff escaping against the agent's real flag
 * handling. Some tests read the built page and the README from the source tree, some run the built
 * generator as a child process, and others render small hand-made flag lists and compare the exact
 * text. The environment tests run the agent's own start-up resolution and compare the resulting
 * settings, so the documented link between a variable and its flag is proved by effect rather than
 * by name.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <sstream>

#include "agent/cli.h"
#include "base/proc.h"
#include "flagdoc/flag_docs.h"
#include "flagdoc/man_page.h"
#include "flagdoc/readme_table.h"
#include "flagdoc/roff.h"
#include "support/testsupport.h"

namespace flagdoc {
namespace {

using testing::HasSubstr;
using testing::Not;

// The lookup owns its copy of the map, so the returned environment stays usable after the caller's
// map is gone. Names that are not in the map read as unset.
agent::startupEnvironment environment(std::map<std::string, std::string> variables, std::string hostname = "h") {
  agent::startupEnvironment env;
  env.getenv = [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  env.hostname = std::move(hostname);
  return env;
}

std::set<std::string> agentFlagNames() {
  std::set<std::string> names;
  for (const auto& d : agent::describeFlags(environment({}))) names.insert(d.name);
  return names;
}

// Returns null for an undocumented name; otherwise the pointer refers to the program's static
// table and needs no release.
const environmentVariable* variableNamed(std::string_view name) {
  for (const auto& v : environmentVariables()) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Settings that start-up accepts, with the gateway key file switched off.
const std::vector<std::string> kBaseArgs = {"--pool", "p", "--storage-gateway-key-file", ""};

// Reads the flag names back out of the finished page, so a flag that is missing from it and an
// entry for a flag that no longer exists both fail.
TEST(ManPage, EveryFlagHasItsEntryInTheBuiltPage) {
  const std::string page = testsupport::readFile(testsupport::buildDir() + "/packaging/ondrel-server-agent.8");
  std::set<std::string> entries;
  std::istringstream lines(page);
  std::string line, previous;
  const std::string entryStart = "\\fB\\-\\-";
  while (std::getline(lines, line)) {
    // Only a .TP followed directly by bold text with two dashes counts as a flag. The hand-written
    // --version entry uses the .B macro instead and is therefore not collected.
    if (previous == ".TP" && line.rfind(entryStart, 0) == 0) {
      // Cuts the name out from after the dashes up to the font reset, then undoes the hyphen
      // escapes: \fB\-\-status\-file\fR gives status\-file and then status-file. Each pass removes
      // one backslash, so the loop ends.
      std::string name = line.substr(entryStart.size(), line.find("\\fR") - entryStart.size());
      for (size_t at; (at = name.find("\\-")) != std::string::npos;) name.replace(at, 2, "-");
      entries.insert(name);
    }
    previous = line;
  }
  EXPECT_EQ(entries, agentFlagNames()) << "the manual page and the flag table differ";
  EXPECT_THAT(page, HasSubstr(std::string("\"ondrel\\-server\\-agent ") + agent::kAgentVersion + "\""));
}

// Compares the README in the source tree byte for byte with a fresh rendering, so any edit to a
// flag's name, help, default or variable needs the table regenerated.
TEST(ReadmeTable, MatchesTheFlagTable) {
  const std::string readme = testsupport::readFile(std::string(ONDREL_SOURCE_DIR) + "/README.md");
  const size_t begin = readme.find(kReadmeTableBegin);
  const size_t end = readme.find(kReadmeTableEnd);
  ASSERT_NE(begin, std::string::npos) << "README.md lacks the flag table's opening marker";
  ASSERT_NE(end, std::string::npos) << "README.md lacks the flag table's closing marker";
  // The table starts on the line after the opening marker, whatever else that line holds, and runs
  // up to the closing marker.
  const size_t tableStart = readme.find('\n', begin) + 1;
  auto docs = agentFlagDocs();
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  EXPECT_EQ(readme.substr(tableStart, end - tableStart), renderReadmeTable(*docs))
      << "README.md's flag table is stale: run packaging/update-readme";
}

// Learns the variables from the agent itself: the lookup notes each name it is asked for and
// answers "unset". A newly read variable therefore fails here until it is added to the table with
// its flag.
TEST(Environment, EveryVariableStartupReadsIsDocumentedWithItsFlag) {
  std::set<std::string> read;
  agent::startupEnvironment env = environment({});
  env.getenv = [&read](const char* name) -> std::optional<std::string> {
    read.insert(name);
    return std::nullopt;
  };
  // Resolution has to succeed, because a start-up that gave up early might not have asked for all
  // its variables.
  ASSERT_TRUE(agent::resolveStartup(kBaseArgs, env).cfg.has_value());
  // Called for its lookups alone; the descriptions are not used.
  agent::describeFlags(env);
  // An empty set would mean that the lookup was never called, and the loop below would then check
  // nothing.
  ASSERT_FALSE(read.empty());
  for (const auto& name : read) {
    const environmentVariable* documented = variableNamed(name);
    ASSERT_NE(documented, nullptr) << name << " is read at start-up but not documented";
    EXPECT_FALSE(documented->flag.empty()) << name << " supplies a flag; name it";
  }
}

// For each variable tied to a flag, compares whole configurations: variable alone against flag
// alone, variable alone against neither, and both together against the flag alone.
TEST(Environment, EachDocumentedVariableSuppliesItsFlagAndTheFlagWins) {
  const std::set<std::string> flags = agentFlagNames();
  for (const auto& variable : environmentVariables()) {
    if (variable.flag.empty()) continue;
    SCOPED_TRACE(std::string(variable.name));
    ASSERT_TRUE(flags.contains(std::string(variable.flag)));
    const std::string name(variable.name);

    auto fromEnv = agent::resolveStartup(kBaseArgs, environment({{name, "/documented-value"}}));
    std::vector<std::string> withFlag = kBaseArgs;
    withFlag.push_back("--" + std::string(variable.flag) + "=/documented-value");
    auto fromFlag = agent::resolveStartup(withFlag, environment({}));
    ASSERT_TRUE(fromEnv.cfg && fromFlag.cfg);
    EXPECT_TRUE(*fromEnv.cfg == *fromFlag.cfg) << "the variable does not set -" << variable.flag;
    // The value must also change something. Otherwise a variable and a flag that were both ignored
    // would compare as equal.
    EXPECT_FALSE(*fromEnv.cfg == *agent::resolveStartup(kBaseArgs, environment({})).cfg);

    // Replaces the flag added above instead of appending a second one, and uses a different value
    // so that the winner can be told apart.
    withFlag.back() = "--" + std::string(variable.flag) + "=/from-flag";
    auto both = agent::resolveStartup(withFlag, environment({{name, "/documented-value"}}));
    auto flagOnly = agent::resolveStartup(withFlag, environment({}));
    EXPECT_TRUE(*both.cfg == *flagOnly.cfg) << "the flag does not win over the variable";
  }
}

// Describes the flags for two host names; a default that differs between them depends on the
// machine, so it needs a note and must have no literal value.
TEST(FlagDocs, DefaultsThatDependOnTheMachineAreDescribedInWords) {
  auto one = agent::describeFlags(environment({}, "host-one"));
  auto two = agent::describeFlags(environment({}, "host-two"));
  auto docs = agentFlagDocs();
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  // The loop pairs the lists by index, which holds only while both have the same flags in the same
  // order.
  ASSERT_EQ(one.size(), docs->size());
  size_t machineDependent = 0;
  for (size_t i = 0; i < one.size(); ++i) {
    if (one[i].defaultText == two[i].defaultText) continue;
    ++machineDependent;
    EXPECT_FALSE((*docs)[i].defaultNote.empty()) << one[i].name << " depends on the machine without a note";
    EXPECT_EQ((*docs)[i].defaultValue, "") << one[i].name;
  }
  EXPECT_GT(machineDependent, 0u);  // the host name
}

// Runs the generator with secrets and a local path set in its environment, for each kind of
// output, and requires that none of them is printed.
TEST(Generator, WritesNoSecretNorAnythingOfTheBuildingMachine) {
  // One byte more than the longest host name, all zero, so the name is terminated at any length.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  const std::vector<std::string> secrets = {"gateway-secret-7d1e", "artifact-secret-7d1e", "token-secret-7d1e"};
  const std::vector<std::vector<std::string>> calls = {{"man", "9.9.9"},
                                                       {"readme"},
                                                       {"agentctl-man", "9.9.9"},
                                                       {"completion", "ondrel-server-agent"},
                                                       {"completion", "ondrel-agentctl"}};
  for (const auto& call : calls) {
    const std::string& command = call.front();
    base::proc::Options options;
    options.argv = {testsupport::buildDir() + "/packaging/ondrel-flagdoc"};
    options.argv.insert(options.argv.end(), call.begin(), call.end());
    // These variables supply flags, so a generator that looked at its real environment could print
    // them as defaults.
    options.extraEnv = {"ONDREL_CLUSTER_STORAGE_GATEWAY_KEY=" + secrets[0],
                        "ONDREL_CLUSTER_SERVER_ARTIFACT_TRUST_KEY=" + secrets[1],
                        std::string(agent::kEnrollmentTokenVariable) + "=" + secrets[2],
                        "ONDREL_CLUSTER_WIREGUARD_GO_BINARY=/opt/local-wireguard-go"};
    auto outcome = base::proc::run(options);
    SCOPED_TRACE(command);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.errorOutput;
    for (const auto& secret : secrets) EXPECT_THAT(outcome.output, Not(HasSubstr(secret)));
    EXPECT_THAT(outcome.output, Not(HasSubstr("local-wireguard-go")));
    // Shows that the flag itself is in the output, so the missing local path is not simply due to
    // a missing entry. The ondrel-agentctl page is not held to this.
    if (command != "agentctl-man") {
      EXPECT_THAT(outcome.output, HasSubstr("wireguard-go"));
    }
    // A short host name may occur in ordinary text: a machine called "agent" has five letters and
    // would fail on the program's own name, so names under six characters are not checked.
    if (std::string_view(host).size() >= 6) {
      EXPECT_THAT(outcome.output, Not(HasSubstr(host)));
    }
  }
}

TEST(ManPage, FlagEntriesShowHelpDefaultAndVariable) {
  // Besides the entries under test, the list needs each flag whose default the FILES section looks
  // up, from state to status-file; without one of them the page is refused.
  const flagDoc flags[] = {
      {.name = "hostname", .placeholder = "string", .help = "server hostname", .defaultNote = "the machine's host name"},
      {.name = "state", .placeholder = "string", .help = "persistent state", .defaultValue = "/var/lib/x-y/s.json"},
      {.name = "storage-gateway-key", .placeholder = "string", .help = "shared key",
       .environment = "ONDREL_CLUSTER_STORAGE_GATEWAY_KEY"},
      {.name = "allocation-state", .placeholder = "string", .help = "a", .defaultValue = "/a.json"},
      {.name = "network-state", .placeholder = "string", .help = "n", .defaultValue = "/n.json"},
      {.name = "storage-state", .placeholder = "string", .help = "s", .defaultValue = "/s.json"},
      {.name = "storage-node-root", .placeholder = "string", .help = "r", .defaultValue = "/r"},
      {.name = "storage-gateway-key-file", .placeholder = "string", .help = "k", .defaultValue = "/k"},
      {.name = "status-file", .placeholder = "string", .help = "l", .defaultValue = "/run/l.json"},
      {.name = "executor", .help = ".starts with a dot"},
  };
  auto page = renderManPage(flags, "1.2.3");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_THAT(*page, HasSubstr(".TH ONDREL\\-SERVER\\-AGENT 8 \"\" \"ondrel\\-server\\-agent 1.2.3\""));
  EXPECT_THAT(*page, HasSubstr(".TP\n\\fB\\-\\-hostname\\fR \\fIstring\\fR\nserver hostname\n"
                               ".br\nDefault: the machine's host name\n"));
  EXPECT_THAT(*page, HasSubstr(".TP\n\\fB\\-\\-state\\fR \\fIstring\\fR\npersistent state\n"
                               ".br\nDefault: \\fB/var/lib/x\\-y/s.json\\fR\n"));
  EXPECT_THAT(*page, HasSubstr(".TP\n\\fB\\-\\-storage\\-gateway\\-key\\fR \\fIstring\\fR\nshared key\n"
                               ".br\nEnvironment: \\fBONDREL_CLUSTER_STORAGE_GATEWAY_KEY\\fR, used when the flag is absent\n"));
  // A boolean without a default gets neither a placeholder nor a Default line, and its help gets a
  // leading \& because groff would take the dot for a request.
  EXPECT_THAT(*page, HasSubstr(".TP\n\\fB\\-\\-executor\\fR\n\\&.starts with a dot\n.TP\n"));
  EXPECT_THAT(*page, HasSubstr(".TP\n.I /var/lib/x\\-y/artifacts\n"));  // beside the state file
  EXPECT_THAT(*page, HasSubstr(".TP\n.I /run/l.json\nThe live status"));

  // The state flag is looked up first, so it is the one named in the error.
  const flagDoc withoutPaths[] = {{.name = "state", .placeholder = "string", .help = "s"}};
  auto refused = renderManPage(withoutPaths, "1.2.3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "flag -state has no default to document");
}

// The two functions differ only in the hyphen: running text keeps it, while literals turn a-b into
// a\-b, so that names and paths show the character a user has to type. A dot or quote matters only
// at the start of a line, including lines after the first.
TEST(Roff, EscapesWhatGroffWouldInterpret) {
  const struct {
    std::string_view in, text, literal;
  } cases[] = {
      {"plain words", "plain words", "plain words"},
      {"a-b", "a-b", "a\\-b"},
      {"C:\\dir", "C:\\edir", "C:\\edir"},
      {".request", "\\&.request", "\\&.request"},
      {"'quote", "\\&'quote", "\\&'quote"},
      {"mid.dle's", "mid.dle's", "mid.dle's"},
      {"one\n.two", "one\n\\&.two", "one\n\\&.two"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roffText(c.in), c.text) << c.in;
    EXPECT_EQ(roffLiteral(c.in), c.literal) << c.in;
  }
}

// With no default, a boolean shows false while a flag that takes a value gets an empty cell. A
// machine default appears as plain words, and a pipe in the help is escaped because it would
// otherwise start a new cell.
TEST(ReadmeTable, RowsShowDefaultsVariablesAndEscapePipes) {
  const flagDoc flags[] = {
      {.name = "executor", .help = "run | allocations"},
      {.name = "hostname", .placeholder = "string", .help = "server hostname", .defaultNote = "the machine's host name"},
      {.name = "storage-gateway-key", .placeholder = "string", .help = "shared key",
       .environment = "ONDREL_CLUSTER_STORAGE_GATEWAY_KEY"},
      {.name = "storage-node", .help = "host objects", .defaultValue = "true"},
  };
  EXPECT_EQ(renderReadmeTable(flags),
            "| Flag | Default | Environment | Meaning |\n"
            "|---|---|---|---|\n"
            "| `--executor` | `false` |  | run \\| allocations |\n"
            "| `--hostname` *string* | the machine's host name |  | server hostname |\n"
            "| `--storage-gateway-key` *string* |  | `ONDREL_CLUSTER_STORAGE_GATEWAY_KEY` | shared key |\n"
            "| `--storage-node` | `true` |  | host objects |\n");
}

}  // namespace
}  // namespace flagdoc
