/*
 * Checks the two completion scripts from three sides: the words listed in the built scripts
 * against the live flag and command tables, the answers bash gives when it runs their completion
 * functions, and the errors the renderers return for names they cannot write. The first two tests
 * read scripts from the build directory, so the build must have generated them before the tests
 * run. The third calls the renderers directly on a flag list made in memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "agent/cli.h"
#include "agentctl/command.h"
#include "base/proc.h"
#include "flagdoc/completion.h"
#include "support/testsupport.h"

namespace flagdoc {
namespace {

using testing::HasSubstr;

// Sourced ahead of the script under test; the test that runs bash skips itself when it is absent.
constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

std::string builtCompletion(std::string_view program) {
  return testsupport::buildDir() + "/packaging/completions/" + std::string(program);
}

// The words between the quotes of the line that starts with prefix.
std::set<std::string> quotedWords(const std::string& script, std::string_view prefix) {
  // Takes the first match anywhere in the script, so prefix must be specific and must end with the
  // opening quote. With "local flags='", the text local flags='--a --b' yields --a and --b. If the
  // closing quote is missing, the rest of the script is read as words.
  const size_t line = script.find(prefix);
  if (line == std::string::npos) return {};
  const size_t begin = line + prefix.size();
  std::istringstream words(script.substr(begin, script.find('\'', begin) - begin));
  std::set<std::string> out;
  for (std::string word; words >> word;) out.insert(word);
  return out;
}

// The lookup reports each variable as unset, so the environment of the test run cannot influence
// the descriptions.
std::set<std::string> agentFlagOptions() {
  agent::startupEnvironment env;
  env.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  std::set<std::string> options;
  for (const auto& d : agent::describeFlags(env)) options.insert("--" + d.name);
  return options;
}

// The flag sets must be equal, so a missing flag and a surplus one both fail. Commands are only
// checked for presence, so other words in that list are accepted.
TEST(Completion, BuiltScriptsHoldEveryFlagAndCommand) {
  const std::string agentScript = testsupport::readFile(builtCompletion("ondrel-server-agent"));
  EXPECT_EQ(quotedWords(agentScript, "local flags='"), agentFlagOptions());
  EXPECT_THAT(agentScript, HasSubstr("complete -F _ondrel_server_agent ondrel-server-agent\n"));

  const std::string agentctlScript = testsupport::readFile(builtCompletion("ondrel-agentctl"));
  EXPECT_EQ(quotedWords(agentctlScript, "local flags='"), agentFlagOptions());
  const std::set<std::string> commands = quotedWords(agentctlScript, "compgen -W '");
  // Without this, an empty table would let the loop below pass without checking a single command.
  ASSERT_FALSE(agentctl::commandTable().empty());
  for (const auto& command : agentctl::commandTable()) {
    EXPECT_TRUE(commands.contains(std::string(command.name))) << command.name;
    for (const auto& option : command.options) {
      // Ties the option to the line right after the command's case label: for status and json the
      // script must hold "status)", a line break, twelve blanks and then flags+=' --json.
      EXPECT_THAT(agentctlScript, HasSubstr(fmt::format("{})\n            flags+=' --{}", command.name, option.name)));
    }
  }
}

// Asks bash, with Debian's bash-completion loaded, what it offers for the
// last of words, split as readline splits them ("=" a word of its own).
std::set<std::string> offered(const std::vector<std::string>& words, const std::string& path) {
  // Rebuilds the typed line, with no blank on either side of "=": the words --executor, = and an
  // empty one end the line as --executor=, while --manager and an empty word end it with a blank,
  // as if the user had just pressed space.
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0 && words[i] != "=" && words[i - 1] != "=") line += ' ';
    line += words[i];
  }
  // The inline script does readline's part: it sets the COMP_ variables with the cursor at the
  // line's end, cuts the function's name out of what complete -p prints, and calls it with the
  // command, the current word and the previous word. The last line prints nothing for an empty
  // reply, because printf would otherwise write one blank line, which would count as an offer.
  base::proc::Options options;
  options.argv = {"/bin/bash", "--norc", "--noprofile", "-c",
                  "source " + std::string(kBashCompletion) + " && source \"$1\" || exit 1\n"
                  "COMP_LINE=$2; COMP_POINT=${#2}; COMP_WORDS=(\"${@:3}\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                  "spec=$(complete -p \"$3\") || exit 1\n"
                  "function=${spec#*-F }; function=${function%% *}\n"
                  "PATH=$PATH_FOR_TEST \"$function\" \"$3\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                  "((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\"\n",
                  "bash", builtCompletion(words.front()), line};
  // After -c, "bash" becomes $0, the script's path $1 and the line $2, so the words must start at
  // $3.
  options.argv.insert(options.argv.end(), words.begin(), words.end());
  // Passed under another name so that it becomes PATH only for the completion call, not while bash
  // starts and sources the scripts.
  options.extraEnv = {"PATH_FOR_TEST=" + path};
  auto outcome = base::proc::run(options);
  // Not an ASSERT, which needs a function that returns void; a failed run is recorded and the test
  // goes on.
  EXPECT_EQ(outcome.exitCode, 0) << outcome.errorOutput;
  std::set<std::string> out;
  std::istringstream lines(outcome.output);
  for (std::string word; std::getline(lines, word);) out.insert(word);
  return out;
}

TEST(Completion, OffersWhatTheProgramsTake) {
  if (!std::filesystem::exists(kBashCompletion)) {
    GTEST_SKIP() << kBashCompletion << " is missing: packaging/install-tools installs bash-completion";
  }
  testsupport::TempDir dir;
  // One file beside two directories tells the two kinds of path completion apart: for the same
  // directory, --storage-node-root must offer bin and pools but not ledger.json.
  testsupport::writeFile(dir.file("ledger.json"), "{}");
  std::filesystem::create_directory(dir.file("pools"));
  std::filesystem::create_directory(dir.file("bin"));
  testsupport::writeScript(dir.file("bin/ondrel-test-docker"), "exit 0\n");
  const std::string d = dir.path();

  // The cases pin down that the typed number of dashes is kept, that a boolean such as --executor
  // leaves the next word free for a flag, that a value position never falls back to flags (--token
  // = --), and that an unknown command gets no offers.
  const struct {
    std::vector<std::string> words;
    std::set<std::string> expected;
  } cases[] = {
      {{"ondrel-server-agent", "--sta"}, {"--state", "--status-file"}},
      {{"ondrel-server-agent", "-sta"}, {"-state", "-status-file"}},
      {{"ondrel-server-agent", "--executor", "--network-"},
       {"--network-agent", "--network-path-interval", "--network-state"}},
      {{"ondrel-server-agent", "--executor", "=", ""}, {"true", "false"}},
      {{"ondrel-server-agent", "--manager", ""}, {}},
      {{"ondrel-server-agent", "--token", "=", "--"}, {}},
      {{"ondrel-server-agent", "--state", d + "/le"}, {d + "/ledger.json"}},
      {{"ondrel-server-agent", "--storage-node-root", "=", d + "/"}, {d + "/bin", d + "/pools"}},
      {{"ondrel-server-agent", "-docker-binary", "ondrel-test-d"}, {"ondrel-test-docker"}},
      {{"ondrel-agentctl", ""}, {"doctor", "help", "status"}},
      {{"ondrel-agentctl", "st"}, {"status"}},
      {{"ondrel-agentctl", "status", "--j"}, {"--json"}},
      {{"ondrel-agentctl", "status", "-j"}, {"-json"}},
      {{"ondrel-agentctl", "doctor", "--j"}, {}},
      {{"ondrel-agentctl", "doctor", "--status-f"}, {"--status-file"}},
      {{"ondrel-agentctl", "status", "--json", "--state", "=", d + "/le"}, {d + "/ledger.json"}},
      {{"ondrel-agentctl", "unknown", "--"}, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(offered(c.words, d + "/bin:/usr/bin:/bin"), c.expected) << shown;
  }
}

TEST(Completion, RefusesNamesThatAreNotPlainAndValuesOfUnknownFlags) {
  std::vector<flagDoc> flags;
  agent::startupEnvironment env;
  env.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  for (auto& d : agent::describeFlags(env)) flags.push_back({.name = d.name, .placeholder = d.placeholder});
  // The untouched list must render, so that each refusal below is due to the one change made
  // before it.
  ASSERT_TRUE(renderAgentCompletion(flags).has_value());

  auto withQuote = flags;
  withQuote.push_back({.name = "x';reboot;'"});
  auto refused = renderAgentCompletion(withQuote);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "flag -x';reboot;' cannot be completed: not a plain name");

  // A blank inside a name would make two words of it in the script's word lists.
  const agentctl::commandDescription badCommand[] = {{.name = "st atus"}};
  refused = renderAgentctlCompletion(badCommand, flags);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "command st atus cannot be completed: not a plain name");

  // The completion refers to this flag by name, so taking it out of the list must be an error. The
  // list is changed in place because nothing after this needs it whole.
  std::erase_if(flags, [](const flagDoc& f) { return f.name == "tls-ca"; });
  refused = renderAgentCompletion(flags);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "completion names unknown flag -tls-ca");
}

}  // namespace
}  // namespace flagdoc
