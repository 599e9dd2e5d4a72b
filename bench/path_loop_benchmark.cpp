// Cost of one path-loop pass: 10 relayed networks of N peers each (one
// relay, the rest direct peers with two endpoints), the tools answered in
// process so the figure is the agent's own work; "spawns_per_pass" counts
// the programs a host would run. The interfaces hold what the pass decides,
// as they do at rest. The spawning variant runs a real program per command,
// which is what a pass costs on a host.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <memory>

#include "base/crypto.h"
#include "base/strings.h"
#include "networkagent/agent.h"

namespace {

using namespace std::chrono_literals;
namespace na = networkagent;

constexpr int kNetworks = 10;
const base::Time kNow = base::Time::fromUnixNanos(1'700'000'000'000'000'000);

std::string keyOf(int network, int peer) {
  std::string raw(32, '\x01');
  raw[0] = static_cast<char>(network + 1);
  raw[1] = static_cast<char>(peer + 1);
  return base::crypto::base64Encode(raw);
}

std::string interfaceOf(int network) { return fmt::format("ondrelwgb{}", network); }

na::NetworkDesired networkOf(int network, int peers) {
  na::NetworkDesired d;
  d.network_domain_id = fmt::format("nd-{}", network);
  d.generation = 1;
  d.interface_name = interfaceOf(network);
  d.addresses = {"10.8.0.1/16"};
  d.cidrs = {"10.8.0.0/16"};
  d.mtu = 1420;
  d.listen_port = 51820 + network;
  d.role = "peer";
  d.desired_state = "present";
  d.primary_relay_attachment_id = "relay";
  d.relay_order = {"relay"};
  for (int p = 0; p < peers; ++p) {
    na::NetworkPeerDesired peer;
    peer.public_key = keyOf(network, p);
    peer.allowed_ips = {fmt::format("10.8.{}.{}/32", p / 200, p % 200 + 2)};
    if (p == 0) {
      peer.attachment_id = "relay";
      peer.path = "relay";
      peer.allowed_ips = {"10.8.0.0/16", "10.8.255.1/32"};
      peer.relay_host_routes = {"10.8.255.1/32"};
      peer.endpoint = "192.0.2.1:51820";
    } else {
      peer.attachment_id = fmt::format("a{}", p);
      peer.path = "direct";
      peer.endpoint = fmt::format("198.51.100.{}:51820", p % 250 + 1);
      peer.endpoint_candidates = {fmt::format("203.0.113.{}:51820", p % 250 + 1)};
    }
    d.peers.push_back(std::move(peer));
  }
  return d;
}

// Answers the reads from canned text and every change with success; with
// spawning on, each command runs a real program that prints the same text.
class cannedTools final : public base::proc::Runner {
 public:
  void set(const std::string& interfaceName, const std::string& what, std::string text) {
    if (!spawnDir_.empty()) {
      std::ofstream(spawnDir_ + "/" + interfaceName + " " + what) << text;
    }
    answers_[interfaceName + " " + what] = std::move(text);
  }
  void spawnPrograms(const std::string& dir) {
    spawnDir_ = dir;
    std::filesystem::create_directories(dir);
    program_ = dir + "/wg";
    std::ofstream(program_) << "#!/bin/sh\nf=\"" << dir << "/$2 $3\"\n[ -f \"$f\" ] && cat \"$f\"\nexit 0\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }
  base::proc::Outcome run(const base::proc::Options& options) override {
    ++runs_;
    if (!spawnDir_.empty()) {
      base::proc::Options spawned = options;
      spawned.argv[0] = program_;
      return host_.run(spawned);
    }
    base::proc::Outcome outcome;
    outcome.pid = 1;
    if (options.argv.size() == 4 && options.argv[1] == "show") {
      auto found = answers_.find(options.argv[2] + " " + options.argv[3]);
      if (found != answers_.end()) outcome.output = found->second;
    }
    return outcome;
  }
  int64_t runs() const { return runs_; }

 private:
  std::map<std::string, std::string> answers_;
  std::atomic<int64_t> runs_{0};
  std::string spawnDir_, program_;
  base::proc::HostRunner host_;
};

double childCPUSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct fixture {
  std::shared_ptr<base::proc::Runner> runner;
  std::unique_ptr<na::Agent> agent;
  std::vector<na::NetworkDesired> desired;
};

fixture makeFixture(int peers, bool fresh, std::shared_ptr<cannedTools> canned) {
  fixture f;
  f.runner = canned;
  na::recordMap records;
  std::string allDump;
  for (int n = 0; n < kNetworks; ++n) {
    f.desired.push_back(networkOf(n, peers));
    na::record r;
    r.network_domain_id = f.desired.back().network_domain_id;
    r.interface_name = r.device_name = interfaceOf(n);
    r.status = "ready";
    r.applied_generation = f.desired.back().generation;
    r.desired_digest = *na::desiredDigest(f.desired.back());
    records[r.network_domain_id] = r;
    std::string dump = "PRIVATE=\tPUBLIC=\t51820\toff\n";
    for (const auto& peer : f.desired.back().peers) {
      // A probing direct peer holds its first candidate and no routes.
      bool routed = fresh || peer.path == "relay";
      dump += fmt::format("{}\t(none)\t{}\t{}\t{}\t0\t0\t25\n", peer.public_key, peer.endpoint,
                          routed ? fmt::format("{}", fmt::join(peer.allowed_ips, ",")) : "(none)",
                          fresh ? kNow.unixSeconds - 20 : 0);
    }
    canned->set(interfaceOf(n), "dump", dump);
    for (auto line : base::splitLines(dump)) {
      if (!line.empty()) allDump += interfaceOf(n) + "\t" + std::string(line) + "\n";
    }
  }
  canned->set("all", "dump", allDump);
  na::Config cfg;
  cfg.StatePath = (std::filesystem::temp_directory_path() / "ondrel-path-bench.json").string();
  na::hostSeams seams{f.runner, [] { return kNow; }, 30s};
  f.agent = std::make_unique<na::Agent>(na::normalizeConfig(cfg), std::move(records), std::move(seams));
  return f;
}

void runPasses(benchmark::State& state, fixture& f, int peers, const cannedTools& canned) {
  auto ctx = base::Context::background();
  if (!f.agent->ReconcilePaths(ctx, f.desired)) state.SkipWithError("pass failed");
  int64_t runsBefore = canned.runs();
  double childBefore = childCPUSeconds();
  for (auto _ : state) {
    auto passed = f.agent->ReconcilePaths(ctx, f.desired);
    benchmark::DoNotOptimize(passed);
  }
  auto passes = static_cast<double>(state.iterations());
  // Programs a pass spawns on a host, and their CPU when they are spawned.
  state.counters["spawns_per_pass"] = static_cast<double>(canned.runs() - runsBefore) / passes;
  state.counters["child_cpu_ms_per_pass"] = (childCPUSeconds() - childBefore) * 1000 / passes;
  state.counters["peers"] = kNetworks * peers;
  state.SetComplexityN(kNetworks * peers);
}

// Every peer has a working path: one read, nothing differs.
void BM_PathPassAllDirect(benchmark::State& state) {
  int peers = static_cast<int>(state.range(0));
  auto canned = std::make_shared<cannedTools>();
  auto f = makeFixture(peers, true, canned);
  runPasses(state, f, peers, *canned);
}
BENCHMARK(BM_PathPassAllDirect)->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Complexity()->Unit(benchmark::kMicrosecond);

// No handshakes at all: every peer is probing its candidates; within a
// probe window nothing differs.
void BM_PathPassAllProbing(benchmark::State& state) {
  int peers = static_cast<int>(state.range(0));
  auto canned = std::make_shared<cannedTools>();
  auto f = makeFixture(peers, false, canned);
  runPasses(state, f, peers, *canned);
}
BENCHMARK(BM_PathPassAllProbing)->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Complexity()->Unit(benchmark::kMicrosecond);

// 10 x 10 probing peers with every command a spawned program printing the
// same text: wall time and the programs' CPU per pass on a host.
void BM_PathPassSpawning(benchmark::State& state) {
  auto canned = std::make_shared<cannedTools>();
  canned->spawnPrograms((std::filesystem::temp_directory_path() / "ondrel-path-bench-wg").string());
  auto f = makeFixture(10, false, canned);
  runPasses(state, f, 10, *canned);
}
BENCHMARK(BM_PathPassSpawning)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
