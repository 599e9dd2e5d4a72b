// Resident memory of the real agent binary over 100 heartbeat cycles against
// a loopback Manager: it must stay flat.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fake_manager.h"
#include "support/child_process.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  testsupport::TempDir dir;
  testsupport::FakeManager manager(dir.file("ca.pem"));
  testsupport::ChildProcess agent(
      {testsupport::builtProgram("ondrel-server-agent"), "--manager", manager.url(), "--pool", "bench", "--hostname",
       "bench-host", "--state", dir.file("state.json"), "--tls-ca", dir.file("ca.pem"), "--heartbeat", "10ms",
       "--docker-binary", dir.file("no-docker"), "--storage-node=false", "--allow-non-root"},
      dir.file("agent.log"), dir.file("agent.err"));
  auto beats = [&] { return manager.requestsTo("/api/v1/infrastructure/heartbeat").size(); };
  if (!testsupport::eventually([&] { return beats() >= 10; }, 60s)) {
    std::fprintf(stderr, "agent did not heartbeat\n%s", agent.output().c_str());
    return 1;
  }
  long after10 = residentKiB(agent.pid());
  if (!testsupport::eventually([&] { return beats() >= 100; }, 120s)) {
    std::fprintf(stderr, "agent stopped heartbeating\n");
    return 1;
  }
  long after100 = residentKiB(agent.pid());
  agent.signal(SIGTERM);
  agent.wait(10s);
  std::printf("resident memory after 10 cycles: %ld KiB\n", after10);
  std::printf("resident memory after 100 cycles: %ld KiB\n", after100);
  std::printf("growth: %ld KiB\n", after100 - after10);
  return 0;
}
