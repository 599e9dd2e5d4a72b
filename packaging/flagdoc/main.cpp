// ondrel-flagdoc: writes the agent's manual page or the README's flag table
// to standard output, from the agent's own flag registrations.
//   ondrel-flagdoc man VERSION
//   ondrel-flagdoc readme
#include <cstdio>
#include <string>
#include <string_view>

#include "flagdoc/flag_docs.h"
#include "flagdoc/man_page.h"
#include "flagdoc/readme_table.h"

namespace {

int failWith(std::string_view message) {
  std::fprintf(stderr, "ondrel-flagdoc: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (!((command == "man" && argc == 3) || (command == "readme" && argc == 2))) {
    return failWith("usage: ondrel-flagdoc man VERSION | ondrel-flagdoc readme");
  }
  auto docs = flagdoc::agentFlagDocs();
  if (!docs) return failWith(docs.error().message());

  std::string text;
  if (command == "readme") {
    text = flagdoc::renderReadmeTable(*docs);
  } else {
    auto page = flagdoc::renderManPage(*docs, argv[2]);
    if (!page) return failWith(page.error().message());
    text = std::move(*page);
  }
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return failWith("write standard output failed");
  }
  return 0;
}
