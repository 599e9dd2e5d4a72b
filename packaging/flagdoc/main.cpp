// ondrel-flagdoc: writes a manual page, the README's flag table or a bash
// completion script to standard output, from the agent's own flag
// registrations and ondrel-agentctl's command table.
//   ondrel-flagdoc man VERSION
//   ondrel-flagdoc agentctl-man VERSION
//   ondrel-flagdoc readme
//   ondrel-flagdoc completion ondrel-server-agent|ondrel-agentctl
#include <cstdio>
#include <string>
#include <string_view>

#include "agentctl/command.h"
#include "flagdoc/agentctl_man_page.h"
#include "flagdoc/completion.h"
#include "flagdoc/flag_docs.h"
#include "flagdoc/man_page.h"
#include "flagdoc/readme_table.h"

namespace {

constexpr std::string_view kUsage =
    "usage: ondrel-flagdoc man VERSION | agentctl-man VERSION | readme | "
    "completion ondrel-server-agent|ondrel-agentctl";

// The precision argument bounds the print, since a string_view need not end in a null byte.
// Returns 1 so that main can report and exit in one statement.
int failWith(std::string_view message) {
  std::fprintf(stderr, "ondrel-flagdoc: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// Relies on isValidCall having accepted the call: whatever matches no test above ends as the
// ondrel-agentctl completion. A new command has to be added to both functions.
base::Result<std::string> render(std::string_view command, std::string_view argument,
                                 const std::vector<flagdoc::flagDoc>& docs) {
  if (command == "readme") return flagdoc::renderReadmeTable(docs);
  if (command == "man") return flagdoc::renderManPage(docs, argument);
  if (command == "agentctl-man") return flagdoc::renderAgentctlManPage(agentctl::commandTable(), docs, argument);
  if (argument == "ondrel-server-agent") return flagdoc::renderAgentCompletion(docs);
  return flagdoc::renderAgentctlCompletion(agentctl::commandTable(), docs);
}

// argc counts the program's name, so readme needs 2 and the others 3; a surplus argument is
// refused.
bool isValidCall(std::string_view command, int argc, std::string_view argument) {
  if (command == "readme") return argc == 2;
  if (command == "man" || command == "agentctl-man") return argc == 3;
  if (command == "completion") return argc == 3 && (argument == "ondrel-server-agent" || argument == "ondrel-agentctl");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Absent arguments become empty views, which lets isValidCall run for any argc.
  const std::string_view command = argc > 1 ? argv[1] : "";
  const std::string_view argument = argc > 2 ? argv[2] : "";
  if (!isValidCall(command, argc, argument)) return failWith(kUsage);
  auto docs = flagdoc::agentFlagDocs();
  if (!docs) return failWith(docs.error().message());

  // The whole text is built before the first byte is written, so a rendering error leaves standard
  // output empty.
  auto text = render(command, argument, *docs);
  if (!text) return failWith(text.error().message());
  // fwrite may only fill the buffer; a full disk can first show up in the flush, and without that
  // check a cut-off page would count as success.
  if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() || std::fflush(stdout) != 0) {
    return failWith("write standard output failed");
  }
  return 0;
}
