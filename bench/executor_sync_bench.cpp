// One allocation sync on a real Docker engine (a dockerd of the bench's own):
// wall time and where the processor time goes, the executor itself against
// the docker client processes it starts, for 1 to 20 running allocations.
//   build/bench/executor_sync_bench [rounds]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "executor/executor.h"
#include "support/dockerd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// For example, 2 s and 250000 us give 2.25.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The host's runner, counting the docker clients it starts.
class countingRunner final : public base::proc::Runner {
 public:
  // The executor gets this runner from main(), so the docker clients it starts through it are
  // counted here and then run for real.
  base::proc::Outcome run(const base::proc::Options& options) override {
    ++spawns;
    return base::proc::run(options);
  }
  // Grows over the runner's whole life; measure() takes the difference around one sync.
  size_t spawns = 0;
};

// Holds running totals when it comes from cpuNow() and the cost of one sync when it is part of a
// measurement.
struct cpuTimes {
  double self = 0;      // this process: the executor
  double children = 0;  // reaped docker client processes
  double engine = 0;    // dockerd
};

// The process must be alive: without its stat file the text is empty and substr() throws.
double processSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name in parentheses may itself hold spaces or brackets, so parsing starts two
  // characters after the last closing one, at the state field.
  auto fields = text.substr(text.rfind(')') + 2);
  unsigned long utime = 0, stime = 0;
  // Skips eleven fields, state to cmajflt, to reach utime and stime. Both are in clock ticks: at
  // 100 ticks a second, 250 ticks are 2.5 s.
  std::sscanf(fields.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

cpuTimes cpuNow(pid_t engine) {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  // Covers only children that have ended and been waited for, so a docker client enters the figure
  // once it is reaped. The running dockerd is not in it and is read from /proc instead.
  getrusage(RUSAGE_CHILDREN, &children);
  return {seconds(self.ru_utime) + seconds(self.ru_stime), seconds(children.ru_utime) + seconds(children.ru_stime),
          processSeconds(engine)};
}

// The index makes id, container name and environment unique. The same index gives the same
// allocation each time, so a repeated sync finds nothing changed in the request.
executor::Allocation allocation(int index) {
  executor::Allocation a;
  a.id = "bench-" + std::to_string(index);
  a.kind = "ondrel";
  a.desired_state = "running";
  a.placement_epoch = 1;
  a.resources = {1, 32 << 20, 0};
  executor::AllocationSpec spec;
  spec.version = "v1";
  spec.runtime = "docker";
  spec.image = testsupport::TestDockerd::kImage;
  spec.runtime_name = "ondrel-deploy-bench-" + std::to_string(index);
  spec.entrypoint = "/usr/local/bin/ondrel-node-entrypoint";
  spec.arguments = std::vector<std::string>{"sleep", "3600"};
  spec.environment = {{"INDEX", std::to_string(index)}};
  a.spec = spec;
  return a;
}

struct measurement {
  double wall = 0;
  cpuTimes cpu;
  // A double because main() stores averages over the rounds here.
  double spawns = 0;
};

measurement measure(executor::allocationExecutor& exec, const std::vector<executor::Allocation>& list, pid_t engine,
                    countingRunner& runner) {
  size_t spawnsBefore = runner.spawns;
  // The processor readings enclose the wall clock readings, so the time spent reading /proc stays
  // out of the wall figure.
  auto before = cpuNow(engine);
  auto start = Clock::now();
  auto result = exec.reconcile(base::Context::background(), list);
  measurement m;
  m.wall = std::chrono::duration<double>(Clock::now() - start).count();
  auto after = cpuNow(engine);
  m.cpu = {after.self - before.self, after.children - before.children, after.engine - before.engine};
  m.spawns = static_cast<double>(runner.spawns - spawnsBefore);
  // A failed sync is only reported; its figures still go to the caller.
  if (!result) std::fprintf(stderr, "reconcile: %s\n", result.error().message().c_str());
  return m;
}

void report(const char* phase, size_t count, const measurement& m) {
  double docker = m.cpu.children;
  // The ratio prints as 0 when no client time was recorded, which avoids a division by zero.
  std::printf(
      "%-8s %3zu  wall %7.3f s  executor cpu %6.3f s  docker clients cpu %6.3f s  dockerd cpu %6.3f s  "
      "executor/clients %.3f  docker clients %5.1f\n",
      phase, count, m.wall, m.cpu.self, docker, m.cpu.engine, docker > 0 ? m.cpu.self / docker : 0.0, m.spawns);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 rounds; the steady loop is then skipped and its line shows
  // zeros.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::string whyNot;
  auto engine = testsupport::TestDockerd::start(whyNot);
  if (!engine) {
    std::fprintf(stderr, "%s\n", whyNot.c_str());
    return 1;
  }
  testsupport::TempDir dir;
  for (size_t count : {1, 5, 10, 20}) {
    executor::executorSettings settings;
    settings.DockerBinary = engine->dockerWrapper();
    // One state file per size, so no size starts from the allocations recorded for another.
    settings.AllocationStatePath = dir.file("allocations-" + std::to_string(count) + ".json");
    // Shared because the executor holds the runner while the bench goes on reading its count.
    auto runner = std::make_shared<countingRunner>();
    auto exec = executor::newAllocationExecutor(settings, {runner, {}});
    if (!exec) {
      std::fprintf(stderr, "%s\n", exec.error().message().c_str());
      return 1;
    }
    std::vector<executor::Allocation> list;
    for (size_t i = 0; i < count; ++i) list.push_back(allocation(static_cast<int>(i)));
    // A single measurement, not an average: the containers are missing only on the first sync.
    report("create", count, measure(**exec, list, engine->pid(), *runner));
    measurement total;
    // Syncs the same list again, so this is the cost of a pass over allocations that already run.
    // Each round adds its share: 0.30, 0.33 and 0.27 s over three rounds sum to 0.30 s.
    for (int r = 0; r < rounds; ++r) {
      auto m = measure(**exec, list, engine->pid(), *runner);
      total.wall += m.wall / rounds;
      total.spawns += m.spawns / rounds;
      total.cpu.self += m.cpu.self / rounds;
      total.cpu.children += m.cpu.children / rounds;
      total.cpu.engine += m.cpu.engine / rounds;
    }
    report("steady", count, total);
    // The next size starts from an empty engine: the sweep removes these.
    measure(**exec, {}, engine->pid(), *runner);
  }
  return 0;
}
