// A storage gateway for benchmarks: serves <node-root> on <listen> under the
// key held in <key-file> until SIGINT or SIGTERM. The key travels in a file
// so it never shows on a command line.
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/fsx.h"
#include "base/strings.h"
#include "storage/gateway.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <listen> <node-root> <key-file>\n", argv[0]);
    return 2;
  }
  auto key = base::fsx::readFile(argv[3]);
  if (!key) {
    std::fprintf(stderr, "read gateway key: %s\n", key.error().message().c_str());
    return 2;
  }
  const auto ctx = base::installStopSignals();
  const storage::gatewaySettings settings{
      .listen = argv[1], .key = std::string(base::trimSpace(*key)), .nodeRoot = argv[2]};
  auto status = storage::runStorageGateway(ctx, settings, [](uint16_t port) {
    std::printf("listening on port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  });
  if (!status) {
    std::fprintf(stderr, "storage gateway stopped: %s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
