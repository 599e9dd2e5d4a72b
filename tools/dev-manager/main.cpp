// ondrel-dev-manager: a loopback Manager for demos and end-to-end tests.
#include <cstdio>
#include <string>
#include <vector>

#include "dev-manager/admin_cli.h"
#include "dev-manager/serve_command.h"

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  ondrel-dev-manager serve [flags]            run the dev Manager (serve -h lists the flags)\n"
    "  ondrel-dev-manager admin [--admin URL] ...  talk to a running one (admin -h lists the verbs)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // subspan(1) needs at least one argument, which the return above ensures. The span borrows from
  // args, which lives until main ends.
  std::span<const std::string> rest = std::span<const std::string>(args).subspan(1);
  if (args.front() == "serve") return devmanager::runServe(rest);
  if (args.front() == "admin") {
    // runAdmin hands back its text and status instead of printing, so both streams are written
    // here, by size rather than up to a NUL.
    auto output = devmanager::runAdmin(rest);
    std::fwrite(output.out.data(), 1, output.out.size(), stdout);
    std::fwrite(output.err.data(), 1, output.err.size(), stderr);
    return output.status;
  }
  // Help that was asked for goes to stdout with status 0; a missing or unknown command puts the
  // same text on stderr and exits with 2.
  if (args.front() == "help" || args.front() == "-h" || args.front() == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n%s", args.front().c_str(), kUsage);
  return 2;
}
