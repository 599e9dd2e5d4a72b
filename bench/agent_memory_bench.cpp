// Resident memory of the real agent binary over 100 heartbeat cycles against
// a loopback Manager: it must stay flat.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>
#include <fstream>
#include <string>

#include "fake_manager.h"
#include "support/child_process.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;

// A "Name:   123 kB" field of a /proc file.
long fieldKiB(const std::string& path, const std::string& name) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}

// Resident memory, and the part of it that is the agent's own (anonymous:
// heap and stacks) rather than shared library pages.
struct residentMemory {
  long total;
  long anonymous;
};

residentMemory residentKiB(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  return {fieldKiB(proc + "/status", "VmRSS:"), fieldKiB(proc + "/smaps_rollup", "Anonymous:")};
}

// Resident KiB per mapped file (anonymous memory under "[anon]"), largest
// first: where the memory goes when the total is too high.
void printResidentByMapping(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> byName;
  std::string line, current = "[anon]";
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      // "start-end perms offset dev inode   path"
      std::istringstream fields(line);
      std::string skip, path;
      for (int i = 0; i < 5; ++i) fields >> skip;
      std::getline(fields >> std::ws, path);
      current = path.empty() ? "[anon]" : path;
    } else if (line.rfind("Rss:", 0) == 0) {
      byName[current] += std::stol(line.substr(4));
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [name, kib] : byName) sorted.emplace_back(kib, name);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [kib, name] : sorted) {
    if (kib > 0) std::printf("  %6ld KiB  %s\n", kib, name.c_str());
  }
}

}  // namespace

int main() {
  // The agent runs under systemd, whose environment names no CA file; a
  // named file is read whole for every request.
  unsetenv("SSL_CERT_FILE");
  testsupport::TempDir dir;
  testsupport::FakeManager manager(dir.file("ca.pem"));
  testsupport::ChildProcess agent(
      {testsupport::builtProgram("ondrel-server-agent"), "--manager", manager.url(), "--pool", "bench", "--hostname",
       "bench-host", "--state", dir.file("state.json"), "--tls-ca", dir.file("ca.pem"), "--heartbeat", "10ms",
       "--docker-binary", dir.file("no-docker"), "--storage-node=false", "--allow-non-root",
       "--status-file", dir.file("status.json")},
      dir.file("agent.log"), dir.file("agent.err"));
  auto beats = [&] { return manager.requestsTo("/api/v1/infrastructure/heartbeat").size(); };
  if (!testsupport::eventually([&] { return beats() >= 10; }, 60s)) {
    std::fprintf(stderr, "agent did not heartbeat\n%s", agent.output().c_str());
    return 1;
  }
  auto after10 = residentKiB(agent.pid());
  if (!testsupport::eventually([&] { return beats() >= 100; }, 120s)) {
    std::fprintf(stderr, "agent stopped heartbeating\n");
    return 1;
  }
  auto after100 = residentKiB(agent.pid());
  if (std::getenv("MEMORY_BENCH_MAPPINGS") != nullptr) printResidentByMapping(agent.pid());
  agent.signal(SIGTERM);
  agent.wait(10s);
  std::printf("resident memory after 10 cycles: %ld KiB (anonymous %ld KiB)\n", after10.total, after10.anonymous);
  std::printf("resident memory after 100 cycles: %ld KiB (anonymous %ld KiB)\n", after100.total, after100.anonymous);
  std::printf("growth: %ld KiB\n", after100.total - after10.total);
  return 0;
}
