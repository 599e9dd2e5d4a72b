// CPU cost of one telemetry collection on this host, without the processor
// sample's wait and without Docker: what the heartbeat pays for reading
// /proc and /sys.
#include <benchmark/benchmark.h>

#include "agent/facts.h"
#include "agent/telemetry.h"
#include "hoststats/linux_host.h"

namespace {

void BM_CollectTelemetryWithoutSampleOrDocker(benchmark::State& state) {
  hoststats::LinuxHost host;
  agent::telemetryCounterState counters;
  agent::TelemetryOptions options;
  options.cpuSample = base::Duration::zero();
  auto ctx = base::Context::background();
  for (auto _ : state) {
    agent::ServerTelemetry telemetry = agent::collectTelemetry(counters, host, options, ctx);
    benchmark::DoNotOptimize(telemetry);
  }
}
BENCHMARK(BM_CollectTelemetryWithoutSampleOrDocker)->Unit(benchmark::kMicrosecond);

// What each cycle pays before the heartbeat: facts (no Docker present) and
// telemetry, the processor sample's wait excluded.
void BM_FactsAndTelemetry(benchmark::State& state) {
  hoststats::LinuxHost host;
  agent::config cfg;
  cfg.Hostname = "bench";
  cfg.DockerBinary = "/nonexistent/docker";
  cfg.StorageNode = true;
  agent::telemetryCounterState counters;
  agent::TelemetryOptions options;
  options.cpuSample = base::Duration::zero();
  auto ctx = base::Context::background();
  for (auto _ : state) {
    auto facts = agent::collectFacts(ctx, cfg, host);
    agent::ServerTelemetry telemetry = agent::collectTelemetry(counters, host, options, ctx);
    benchmark::DoNotOptimize(facts);
    benchmark::DoNotOptimize(telemetry);
  }
}
BENCHMARK(BM_FactsAndTelemetry)->Unit(benchmark::kMicrosecond);

void BM_PhysicalMounts(benchmark::State& state) {
  hoststats::LinuxHost host;
  for (auto _ : state) benchmark::DoNotOptimize(host.physicalMounts());
}
BENCHMARK(BM_PhysicalMounts)->Unit(benchmark::kMicrosecond);

void BM_Interfaces(benchmark::State& state) {
  hoststats::LinuxHost host;
  for (auto _ : state) benchmark::DoNotOptimize(host.interfaces());
}
BENCHMARK(BM_Interfaces)->Unit(benchmark::kMicrosecond);

void BM_TcpSockets(benchmark::State& state) {
  hoststats::LinuxHost host;
  for (auto _ : state) benchmark::DoNotOptimize(host.tcpSockets());
}
BENCHMARK(BM_TcpSockets)->Unit(benchmark::kMicrosecond);

// The reference for BM_TcpSockets: the same sockets from /proc/net/tcp and
// tcp6, which a root other than /proc reads (thread-self has this thread's).
void BM_TcpSocketsFromTextTables(benchmark::State& state) {
  hoststats::LinuxHostOptions options;
  options.procRoot = "/proc/thread-self";
  hoststats::LinuxHost host(options);
  for (auto _ : state) benchmark::DoNotOptimize(host.tcpSockets());
}
BENCHMARK(BM_TcpSocketsFromTextTables)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
