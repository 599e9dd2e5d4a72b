/*
 * Checks the manual page in two ways. The first test reads the page the build produced and looks
 * for text derived from the live command and flag tables, so it needs the page built beforehand.
 * The second calls the renderer with a small flag table of its own, which shows where the paths
 * come from and how a missing default is reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/cli.h"
#include "agentctl/command.h"
#include "flagdoc/agentctl_man_page.h"
#include "flagdoc/flag_docs.h"
#include "support/testsupport.h"

namespace flagdoc {
namespace {

using testing::HasSubstr;

// Escapes dashes as the page does, x-y becoming x\-y, without calling the renderer's own helper,
// so the two are compared independently.
std::string dashes(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(AgentctlManPage, BuiltPageDescribesEveryCommandItsExitsAndTheAgentFiles) {
  const std::string page = testsupport::readFile(testsupport::buildDir() + "/packaging/ondrel-agentctl.8");
  EXPECT_THAT(page, HasSubstr(std::string(".TH ONDREL\\-AGENTCTL 8 \"\" \"ondrel\\-agentctl ") +
                              dashes(agent::kAgentVersion) + "\""));
  ASSERT_FALSE(agentctl::commandTable().empty());
  for (const auto& command : agentctl::commandTable()) {
    SCOPED_TRACE(std::string(command.name));
    // Names go in unescaped here and below, so a command or option name containing a dash would
    // need dashes() to match.
    EXPECT_THAT(page, HasSubstr(".B ondrel\\-agentctl " + std::string(command.name) + "\n"));
    EXPECT_THAT(page, HasSubstr(".TP\n.B " + std::string(command.name) + "\n"));
    for (const auto& option : command.options) {
      EXPECT_THAT(page, HasSubstr(fmt::format(".TP\n\\fB\\-\\-{}\\fR\n", option.name)));
    }
    // Searching from the command's own heading keeps equal entries earlier in the page from
    // counting. The assertion must come first, since substr throws when given npos.
    const size_t exits = page.find(".SS " + std::string(command.name) + "\n");
    ASSERT_NE(exits, std::string::npos);
    for (const auto& exit : command.exits) {
      EXPECT_THAT(page.substr(exits), HasSubstr(fmt::format(".TP\n.B {}\n", exit.status)));
    }
  }
  auto docs = agentFlagDocs();
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  for (const char* flag : {"state", "status-file", "allocation-state", "network-state", "storage-state"}) {
    EXPECT_THAT(page, HasSubstr(".I " + dashes(*defaultOf(*docs, flag)) + "\n")) << flag;
  }
  EXPECT_THAT(page, HasSubstr(".I /etc/default/ondrel\\-server\\-agent\n"));
  EXPECT_THAT(page, HasSubstr(".BR ondrel\\-server\\-agent (8)"));
}

TEST(AgentctlManPage, FilesFollowTheAgentDefaultsAndNeedThem) {
  // Holds exactly the six flags the files section looks up. The dash in the first path makes the
  // escaping visible.
  const flagDoc flags[] = {
      {.name = "state", .defaultValue = "/srv/x-y/agent.json"},
      {.name = "status-file", .defaultValue = "/run/x/status.json"},
      {.name = "allocation-state", .defaultValue = "/a.json"},
      {.name = "network-state", .defaultValue = "/n.json"},
      {.name = "storage-state", .defaultValue = "/s.json"},
      {.name = "storage-node-root", .defaultValue = "/r"},
  };
  auto page = renderAgentctlManPage(agentctl::commandTable(), flags, "1.2.3");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_THAT(*page, HasSubstr(".TP\n.I /srv/x\\-y/agent.json\nThe agent state"));
  EXPECT_THAT(*page, HasSubstr("Another path with \\fB\\-\\-status\\-file\\fR.\n"));

  // Only state is left, so status-file, the second flag looked up, is the one reported.
  auto refused = renderAgentctlManPage(agentctl::commandTable(), std::span(flags).first(1), "1.2.3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "flag -status-file has no default to document");
}

}  // namespace
}  // namespace flagdoc
