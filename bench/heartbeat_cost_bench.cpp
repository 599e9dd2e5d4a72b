// What a heartbeat costs the real agent binary against a loopback Manager
// with a 1 s heartbeat: resident, proportional and private memory after 10
// and after N cycles, and whole-process CPU per cycle, with SSL_CERT_FILE
// unset (as under systemd) and set (as in a login shell). Debian's
// prometheus-node-exporter, scraped once a second for as many scrapes in the
// same run, is the reference. Run by bench/heartbeat_cost_bench.sh.
//
//   heartbeat_cost_bench [node-exporter-program]
//   HEARTBEAT_BENCH_CYCLES=N (default 100)
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fake_manager.h"
#include "support/child_process.h"
#include "support/testsupport.h"
#include "transport/http_client.h"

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

// User and system CPU of the process, its reaped children included, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  long utime = 0, stime = 0, cutime = 0, cstime = 0;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  fields >> utime >> stime >> cutime >> cstime;
  return static_cast<double>(utime + stime + cutime + cstime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct sample {
  long rss = 0;
  long pss = 0;
  long privateKiB = 0;
  double cpu = 0;
  size_t cycles = 0;
};

sample take(pid_t pid, size_t cycles) {
  const std::string proc = "/proc/" + std::to_string(pid);
  sample s;
  s.rss = fieldKiB(proc + "/smaps_rollup", "Rss:");
  s.pss = fieldKiB(proc + "/smaps_rollup", "Pss:");
  s.privateKiB = fieldKiB(proc + "/smaps_rollup", "Private_Clean:") + fieldKiB(proc + "/smaps_rollup", "Private_Dirty:");
  s.cpu = cpuSeconds(pid);
  s.cycles = cycles;
  return s;
}

struct measurement {
  std::string name;
  sample early;  // after 10 cycles
  sample late;   // after all cycles
  double cpuPerCycleMs() const {
    return (late.cpu - early.cpu) * 1000.0 / static_cast<double>(late.cycles - early.cycles);
  }
};

void print(const measurement& m) {
  std::printf("%-44s after %3zu: RSS %6ld KiB  PSS %6ld KiB  private %6ld KiB\n", m.name.c_str(), m.early.cycles,
              m.early.rss, m.early.pss, m.early.privateKiB);
  std::printf("%-44s after %3zu: RSS %6ld KiB  PSS %6ld KiB  private %6ld KiB  CPU %.2f ms per cycle\n", "",
              m.late.cycles, m.late.rss, m.late.pss, m.late.privateKiB, m.cpuPerCycleMs());
}

bool waitFor(const std::function<size_t()>& count, size_t wanted) {
  return testsupport::eventually([&] { return count() >= wanted; }, std::chrono::seconds(30 + 3 * wanted));
}

// The agent against a fresh loopback Manager; SSL_CERT_FILE as given.
std::optional<measurement> measureAgent(const std::string& name, const char* certFile, size_t cycles) {
  if (certFile != nullptr) {
    setenv("SSL_CERT_FILE", certFile, 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  testsupport::TempDir dir;
  testsupport::FakeManager manager(dir.file("ca.pem"));
  testsupport::ChildProcess agent(
      {testsupport::builtProgram("ondrel-server-agent"), "--manager", manager.url(), "--pool", "bench", "--hostname",
       "bench-host", "--state", dir.file("state.json"), "--tls-ca", dir.file("ca.pem"), "--heartbeat", "1s",
       "--docker-binary", dir.file("no-docker"), "--storage-node=false", "--allow-non-root",
       "--status-file", dir.file("status.json")},
      dir.file("agent.log"), dir.file("agent.err"));
  auto beats = [&] { return manager.requestsTo("/api/v1/infrastructure/heartbeat").size(); };
  measurement m{name, {}, {}};
  if (!waitFor(beats, 10)) return std::nullopt;
  m.early = take(agent.pid(), beats());
  if (!waitFor(beats, cycles)) return std::nullopt;
  m.late = take(agent.pid(), beats());
  agent.signal(SIGTERM);
  agent.wait(10s);
  return m;
}

// The node exporter on a loopback port, scraped once a second.
std::optional<measurement> measureNodeExporter(const std::string& program, size_t scrapes) {
  const std::string address = "127.0.0.1:" + std::to_string(19100 + getpid() % 500);
  testsupport::TempDir dir;
  testsupport::ChildProcess exporter({program, "--web.listen-address=" + address}, dir.file("exporter.log"));
  auto client = transport::NewHTTPClient("", "", nullptr, std::chrono::seconds(10));
  if (!client) return std::nullopt;
  std::atomic<size_t> done{0};
  std::atomic<bool> stop{false};
  std::thread scraper([&] {
    while (!stop) {
      auto started = std::chrono::steady_clock::now();
      auto reply = client->send(base::Context::background(), transport::Request{"GET", "http://" + address + "/metrics"},
                                64 << 20);
      if (reply && reply->status == 200) ++done;
      std::this_thread::sleep_until(started + 1s);
    }
  });
  measurement m{"prometheus-node-exporter (1 scrape/s)", {}, {}};
  bool ok = waitFor([&] { return done.load(); }, 10);
  if (ok) m.early = take(exporter.pid(), done);
  ok = ok && waitFor([&] { return done.load(); }, scrapes);
  if (ok) m.late = take(exporter.pid(), done);
  stop = true;
  scraper.join();
  exporter.signal(SIGTERM);
  exporter.wait(10s);
  if (!ok) std::fprintf(stderr, "node exporter did not answer:\n%s\n", exporter.output().c_str());
  return ok ? std::optional<measurement>(m) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const char* cyclesText = std::getenv("HEARTBEAT_BENCH_CYCLES");
  const size_t cycles = cyclesText != nullptr ? std::stoul(cyclesText) : 100;
  const std::string exporterProgram = argc > 1 ? argv[1] : "";
  const char* bundle = "/etc/ssl/certs/ca-certificates.crt";

  // The node exporter runs beside the first agent, as the same machine load.
  std::optional<measurement> exporter;
  std::thread exporterRun;
  if (!exporterProgram.empty()) {
    exporterRun = std::thread([&] { exporter = measureNodeExporter(exporterProgram, cycles); });
  }
  auto plain = measureAgent("agent, SSL_CERT_FILE unset", nullptr, cycles);
  auto withFile = measureAgent(std::string("agent, SSL_CERT_FILE=") + bundle, bundle, cycles);
  if (exporterRun.joinable()) exporterRun.join();

  if (!plain || !withFile) {
    std::fprintf(stderr, "the agent did not heartbeat\n");
    return 1;
  }
  print(*plain);
  print(*withFile);
  if (exporter) {
    print(*exporter);
    std::printf("agent/node-exporter after %zu: RSS %.2f  PSS %.2f  private %.2f  CPU per cycle %.2f (unset) %.2f (set)\n",
                cycles, double(plain->late.rss) / double(exporter->late.rss),
                double(plain->late.pss) / double(exporter->late.pss),
                double(plain->late.privateKiB) / double(exporter->late.privateKiB),
                plain->cpuPerCycleMs() / exporter->cpuPerCycleMs(), withFile->cpuPerCycleMs() / exporter->cpuPerCycleMs());
  }
  return 0;
}
