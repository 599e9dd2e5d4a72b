// CPU of one Manager request on the calling thread (where the client runs
// its I/O): building the client as each operation does, TLS with a CA bundle,
// a small JSON POST. The server runs on its own thread and is not counted.
#include <benchmark/benchmark.h>

#include <ctime>

#include "base/certs.h"
#include "support/https_server.h"
#include "support/testsupport.h"
#include "transport/http_client.h"

namespace {

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_PostOverFreshTlsClient(benchmark::State& state) {
  testsupport::TempDir dir;
  auto ca = base::certs::createCA("bench CA", std::chrono::hours(1)).value();
  base::certs::CertOptions options;
  options.commonName = "manager";
  options.ipAddresses = {"127.0.0.1"};
  options.lifetime = std::chrono::hours(1);
  options.serverAuth = true;
  auto cert = base::certs::issue(ca, options).value();
  testsupport::writeFile(dir.file("ca.pem"), ca.certPem);
  testsupport::HttpsServer server({cert.certPem, cert.keyPem, "", 0},
                                  [](const testsupport::HttpRequest&) { return testsupport::HttpReply{200, {}, "{}"}; });
  const transport::Request request{"POST", server.url("/api/v1/infrastructure/heartbeat"),
                                   {{"Content-Type", "application/json"}}, std::string(2048, 'x')};
  double cpu = 0;
  for (auto _ : state) {
    double started = threadCpuSeconds();
    auto client = transport::NewHTTPClient(dir.file("ca.pem"), "", nullptr, std::chrono::seconds(20));
    auto reply = client->send(base::Context::background(), request, 2 << 20);
    cpu += threadCpuSeconds() - started;
    if (!reply || reply->status != 200) state.SkipWithError("request failed");
  }
  state.counters["client_cpu_ms"] = benchmark::Counter(cpu * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PostOverFreshTlsClient)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
