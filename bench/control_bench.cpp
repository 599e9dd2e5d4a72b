// Figures of the control channel, on loopback with TLS:
//  1. the round trip of a small shell input frame: dev Manager -> agent ->
//     PTY running cat -> agent -> dev Manager;
//  2. "docker.ps" operations per second with a fake docker, once by calling
//     the operations code in this process and once end to end through the
//     dev Manager and the agent.
// The dev Manager runs in this process, so that the bench talks to its
// control hub directly and is woken by every agent message instead of
// polling.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "dev-manager/control_hub.h"
#include "dev-manager/dev_manager.h"
#include "dev-manager/serve_settings.h"
#include "operations/dispatcher.h"
#include "support/child_process.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Timed frames, one sample each. With 500 of them the p99 is the 495th smallest time, so five
// samples lie at or above it and one slow outlier moves only the maximum.
constexpr int kShellFrames = 500;
// Sent, awaited and included in the final echo check like the others; only their times are
// dropped.
constexpr int kWarmUpFrames = 20;
// Checked before an operation starts, so the last one may end a little later. The rates therefore
// divide by the measured time, not by this constant.
constexpr auto kOperationsRun = 5s;
constexpr auto kConnectTimeout = 30s;
// Applies to each wait on its own: the shell's answer, its READY mark, every single frame and
// every single operation.
constexpr auto kAnswerTimeout = 10s;
// Terminal in raw mode without echo, so every byte we read back went
// through cat; READY marks the point from which it does.
constexpr std::string_view kEchoCommand = "stty raw -echo && printf READY && exec cat";
constexpr std::string_view kReady = "READY";
// Appears in the fake docker's output, so a result proves the fake ran.
constexpr std::string_view kFakeContainer = "bench-web";

// The machine's load beside the figures, to judge how quiet it was. An unreadable file becomes
// part of the text instead of ending the run.
std::string loadAverage() {
  try {
    std::string text = testsupport::readFile("/proc/loadavg");
    return text.substr(0, text.find('\n'));
  } catch (const std::exception& e) {
    return std::string("unknown (") + e.what() + ")";
  }
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The dev Manager in this process, counting the messages agents send.
class benchManager {
 public:
  // Builds the counter first and the Manager second, because the Manager's callback needs
  // somewhere to count. Port 0 lets the kernel choose free ports, so callers must take the address
  // from url().
  static base::Result<std::unique_ptr<benchManager>> start(const std::string& dataDir) {
    std::unique_ptr<benchManager> bench(new benchManager());
    devmanager::serveSettings settings;
    settings.listen = "127.0.0.1:0";
    settings.adminListen = "127.0.0.1:0";
    settings.dataDir = dataDir;
    // The raw pointer stays valid when the unique_ptr is returned, since the object itself does
    // not move on the heap. The callback touches only the counter, never manager_, so it does not
    // depend on the assignment below having happened.
    auto manager = devmanager::devManager::start(
        settings, [raw = bench.get()](const std::string&, std::string_view) { raw->countMessage(); });
    if (!manager) return base::fail(manager.error());
    bench->manager_ = std::move(*manager);
    return bench;
  }
  benchManager(const benchManager&) = delete;
  benchManager& operator=(const benchManager&) = delete;

  // This and the accessors below dereference manager_ unchecked; start() hands out a benchManager
  // only once it is set.
  devmanager::controlHub& hub() { return manager_->hub(); }
  std::string url() const { return manager_->managerURL(); }
  const std::string& caPath() const { return manager_->caPath(); }
  std::optional<std::string> serverNamed(std::string_view hostname) const {
    return manager_->serverNamed(hostname);
  }

  // Take this count before triggering something, then pass it to awaitMessageAfter() to wait for
  // what follows.
  uint64_t messagesReceived() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Waits until more than `seen` messages arrived; the new count, or
  // nothing when the deadline came first.
  std::optional<uint64_t> awaitMessageAfter(uint64_t seen, Clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    // Comparing counts rather than waiting for a bare signal means no message is missed between
    // the snapshot and the wait: with seen 41 and a count already at 43, this returns 43 without
    // sleeping. Any message from any agent ends the wait, so the caller must look again whether
    // its own event came.
    if (!arrived_.wait_until(lock, deadline, [&] { return messages_ > seen; })) return std::nullopt;
    return messages_;
  }

 private:
  // Private, so start() is the only way to get an instance.
  benchManager() = default;
  void countMessage() {
    std::lock_guard lock(mutex_);
    ++messages_;
    arrived_.notify_all();
  }

  // Mutable, as is the condition variable, because the const readers lock and wait on them.
  mutable std::mutex mutex_;  // guards messages_
  mutable std::condition_variable arrived_;
  uint64_t messages_ = 0;
  // Declared last so it stops, and its threads end, before the counter goes.
  std::unique_ptr<devmanager::devManager> manager_;
};

// The agent binary enrolled with the bench Manager under its own host name.
class benchAgent {
 public:
  // Starts the process at once; awaitControl() tells when it is usable. The state, status and
  // output files have fixed names inside dir, so each agent needs a directory of its own. The 60s
  // heartbeat keeps that traffic sparse while the bench measures.
  benchAgent(const benchManager& manager, const std::string& dir, const std::string& hostname,
             const std::string& dockerBinary)
      : hostname_(hostname),
        process_({testsupport::builtProgram("ondrel-server-agent"), "--manager", manager.url(), "--tls-ca",
                  manager.caPath(), "--pool", "bench", "--hostname", hostname, "--state", dir + "/state.json",
                  "--heartbeat", "60s", "--allow-non-root", "--storage-node=false", "--docker-binary", dockerBinary,
                  "--status-file", dir + "/status.json"},
                 dir + "/agent.out", dir + "/agent.err") {}
  // Also runs on the early returns of run(), where the Manager, declared in the outer scope, still
  // exists.
  ~benchAgent() {
    process_.signal(SIGTERM);
    process_.wait(10s);
  }

  // The server id once the agent enrolled and its control connection is up.
  base::Result<std::string> awaitControl(benchManager& manager) {
    std::optional<std::string> serverId;
    bool up = testsupport::eventually(
        [&] {
          // The id is looked up until it is known and then kept; from there on only the connection
          // is polled. A true result implies that serverId is set, which the dereference after the
          // wait relies on.
          if (!serverId) serverId = manager.serverNamed(hostname_);
          return serverId && manager.hub().connected(*serverId);
        },
        kConnectTimeout);
    if (up) return *serverId;
    // Carries both output streams of the agent, since its files are in the bench's temporary
    // directory.
    return base::failf("agent {} has no control connection after {}s\n--- agent output\n{}{}", hostname_,
                       std::chrono::seconds(kConnectTimeout).count(), process_.output(), process_.errorOutput());
  }

 private:
  std::string hostname_;
  testsupport::ChildProcess process_;
};

// Waits, woken by each agent message, until the shell's state satisfies `done`.
base::Result<devmanager::shellState> awaitShell(benchManager& manager, const std::string& serverId,
                                                const std::string& shellId,
                                                const std::function<bool(const devmanager::shellState&)>& done,
                                                uint64_t seen, Clock::duration timeout) {
  // One deadline for the whole wait: unrelated messages wake the loop but do not extend it.
  auto deadline = Clock::now() + timeout;
  while (true) {
    // The state is read before any sleep, so output that is already there returns without needing
    // another message. The zero timeout leaves the waiting to awaitMessageAfter() below.
    auto state = manager.hub().shellOutput(serverId, shellId, 0s);
    if (!state) return base::fail(state.error());
    // Tested before closed, so a shell that delivered what was wanted and then ended still counts
    // as a success.
    if (done(*state)) return state;
    if (state->closed) return base::failf("shell ended early: {} (exit code {})", state->reason, state->exitCode);
    auto next = manager.awaitMessageAfter(seen, deadline);
    if (!next) return base::failf("shell output did not arrive within {}", base::formatDuration(timeout));
    // Moves the mark forward, so the next wait sleeps until something newer comes. A caller
    // passing 0 just gets one early extra look.
    seen = *next;
  }
}

struct latencySummary {
  double median = 0;
  double p90 = 0;
  double p99 = 0;
  double max = 0;
};

// Nearest-rank percentiles.
latencySummary summarize(std::vector<double> micros) {
  // Needs at least one sample, as the maximum is read from the back of the sorted list.
  std::sort(micros.begin(), micros.end());
  auto rank = [&](double q) {
    // For 500 samples the ranks are 250, 450 and 495, read at indexes 249, 449 and 494. The clamp
    // keeps the rank within 1 and the sample count before it becomes an index.
    size_t index = static_cast<size_t>(std::ceil(q * static_cast<double>(micros.size())));
    return micros[std::clamp<size_t>(index, 1, micros.size()) - 1];
  };
  return {rank(0.5), rank(0.9), rank(0.99), micros.back()};
}

// Microseconds from handing each frame to the hub to seeing its bytes echoed.
base::Result<std::vector<double>> shellRoundTrips(benchManager& manager, const std::string& serverId) {
  auto& hub = manager.hub();
  auto shellId = hub.openShell(serverId, kEchoCommand, 24, 80);
  if (!shellId) return base::fail(shellId.error());
  auto answer = hub.awaitShellAnswer(serverId, *shellId, kAnswerTimeout);
  if (!answer) return base::fail(answer.error());
  // An answer that arrives may still say that the shell could not be opened, so this is checked
  // apart from the call's own result.
  if (!answer->openError.empty()) return base::failf("shell open failed: {}", answer->openError);
  // Matches the end of the output, so anything printed before the mark does no harm. No frame may
  // be sent earlier: until cat runs, the bytes would not be echoed by it.
  auto ready = awaitShell(
      manager, serverId, *shellId, [](const devmanager::shellState& s) { return s.output.ends_with(kReady); }, 0,
      kAnswerTimeout);
  if (!ready) return base::fail(base::Error::wrap("wait for the echo shell", ready.error()));

  // The hub's output is cumulative, so the echo is recognised by total length. If READY is all
  // there is, the first frame is complete at 5 + 6 = 11 bytes and the second at 17.
  size_t expected = ready->output.size();
  std::string sent;
  std::vector<double> micros;
  micros.reserve(kShellFrames);
  for (int i = 0; i < kWarmUpFrames + kShellFrames; ++i) {
    // Five digits and a semicolon make 6 bytes for every index up to 519. Each frame differs, so
    // the comparison at the end notices lost or swapped ones.
    std::string frame = fmt::format("{:05d};", i);
    expected += frame.size();
    sent += frame;
    // Read before the send, so an echo counted while shellInput() is still running ends the wait
    // at once. The clock starts after this and after the formatting, which keeps both out of the
    // sample.
    uint64_t seen = manager.messagesReceived();
    auto start = Clock::now();
    if (auto sentFrame = hub.shellInput(serverId, *shellId, frame); !sentFrame) return base::fail(sentFrame.error());
    // Only the length is compared while the clock runs. The next frame waits for this one, so a
    // single frame is under way at a time and the sample is latency without queueing.
    auto echoed = awaitShell(
        manager, serverId, *shellId, [&](const devmanager::shellState& s) { return s.output.size() >= expected; },
        seen, kAnswerTimeout);
    if (!echoed) return base::fail(base::Error::wrap(fmt::format("frame {}", i), echoed.error()));
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= kWarmUpFrames) micros.push_back(elapsed);
  }
  auto final = hub.shellOutput(serverId, *shellId, 0s);
  if (!final) return base::fail(final.error());
  // Checks the content once, outside the timed part: the last 520 * 6 = 3120 bytes must equal
  // everything sent, warm-up included.
  if (!final->output.ends_with(sent)) return base::failf("the echo differs from the input");
  (void)hub.closeShell(serverId, *shellId);
  return micros;
}

// Both rates return 0 rather than divide by zero. As an example, 400 operations in 5 s give 80 per
// second and 12.5 ms each.
struct throughput {
  int operations = 0;
  double seconds = 0;
  double perSecond() const { return seconds > 0 ? operations / seconds : 0; }
  double meanMillis() const { return operations > 0 ? seconds * 1000 / operations : 0; }
};

// A listing counts only when the fake docker's output came back without error.
bool listedFakeContainers(std::string_view resultJson) {
  // A plain text search that expects compact JSON: a space after the colon of the error field
  // would make it fail.
  return resultJson.find(kFakeContainer) != std::string_view::npos &&
         resultJson.find(R"("error":"")") != std::string_view::npos;
}

// The baseline: the operations code and the docker process it starts, with no network or agent
// between.
base::Result<throughput> operationsInProcess(const std::string& dockerBinary) {
  operations::operationSettings settings;
  settings.dockerBinary = dockerBinary;
  auto ctx = base::Context::background();
  throughput run;
  auto start = Clock::now();
  while (Clock::now() - start < kOperationsRun) {
    operations::ServerOperationRequest request{fmt::format("bench-{}", run.operations), "docker.ps", "", false};
    auto result = operations::buildServerOperationResult(ctx, settings, request);
    // The first bad result ends the run, so quick failures cannot inflate the rate.
    if (result.status != operations::kStatusSucceeded || !listedFakeContainers(result.result)) {
      return base::failf("docker.ps in process: status {} error {} result {}", result.status, result.error,
                         result.result);
    }
    ++run.operations;
  }
  run.seconds = secondsSince(start);
  return run;
}

// Starts an operation only after the previous outcome is in, as the in-process loop does. The
// difference between the two mean times is therefore roughly what the path through Manager and
// agent adds.
base::Result<throughput> operationsEndToEnd(benchManager& manager, const std::string& serverId) {
  auto& hub = manager.hub();
  throughput run;
  auto start = Clock::now();
  while (Clock::now() - start < kOperationsRun) {
    auto id = hub.startOperation(serverId, "docker.ps", "", false);
    if (!id) return base::fail(id.error());
    auto outcome = hub.awaitOperation(*id, kAnswerTimeout);
    if (!outcome) return base::fail(outcome.error());
    if (outcome->status != operations::kStatusSucceeded || !listedFakeContainers(outcome->resultJson)) {
      return base::failf("docker.ps end to end: status {} result {}", outcome->status, outcome->resultJson);
    }
    ++run.operations;
  }
  run.seconds = secondsSince(start);
  return run;
}

// The doubled braces are fmt escapes for literal ones. The script prints one JSON object per line
// and ignores its arguments, so it answers any docker command alike.
void writeFakeDocker(const std::string& path) {
  testsupport::writeScript(path, fmt::format("echo '{{\"ID\":\"1a2b3c\",\"Names\":\"{}\",\"State\":\"running\"}}'\n"
                                             "echo '{{\"ID\":\"4d5e6f\",\"Names\":\"bench-db\",\"State\":\"exited\"}}'\n",
                                             kFakeContainer));
}

void printThroughput(const char* label, const throughput& run) {
  std::printf("  %-40s %8.1f ops/s  (%d in %.2f s, %.3f ms each)\n", label, run.perSecond(), run.operations,
              run.seconds, run.meanMillis());
}

// Returns the exit code, so run() can report and leave in one statement. The error_code overload
// keeps a failed existence check from throwing.
int reportFailure(const base::Error& err, const std::string& logPath) {
  std::fprintf(stderr, "control_bench: %s\n", err.message().c_str());
  std::error_code ec;
  if (std::filesystem::exists(logPath, ec)) {
    std::fprintf(stderr, "--- dev Manager log\n%s", testsupport::readFile(logPath).c_str());
  }
  return 1;
}

int run() {
  // Declared first and so destroyed last, after the Manager and agents that keep files in it.
  testsupport::TempDir dir;
  std::string logPath = dir.file("manager.log");
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // If the log cannot be opened, the sink stays as it was and the bench goes on.
  if (logFd >= 0) base::log::setSink(base::log::fdSink(logFd));
  std::string fakeDocker = dir.file("fake-docker");
  writeFakeDocker(fakeDocker);

  std::printf("load average before: %s\n", loadAverage().c_str());
  auto manager = benchManager::start(dir.file("manager-data"));
  if (!manager) return reportFailure(manager.error(), logPath);

  // The 6 is written out here and must follow the frame format in shellRoundTrips().
  std::printf("shell round trip: %d frames of 6 bytes after %d warm-up frames, PTY running cat\n", kShellFrames,
              kWarmUpFrames);
  {
    // The block ends this agent before the docker figures begin, so it takes no processor time
    // from them.
    std::filesystem::create_directories(dir.file("agent-shell"));
    benchAgent agent(**manager, dir.file("agent-shell"), "bench-shell", dir.file("no-docker"));
    auto serverId = agent.awaitControl(**manager);
    if (!serverId) return reportFailure(serverId.error(), logPath);
    auto micros = shellRoundTrips(**manager, *serverId);
    if (!micros) return reportFailure(micros.error(), logPath);
    auto summary = summarize(std::move(*micros));
    std::printf("  median %8.1f us\n  p90    %8.1f us\n  p99    %8.1f us\n  max    %8.1f us\n", summary.median,
                summary.p90, summary.p99, summary.max);
  }

  std::printf("docker.ps with a fake docker (sequential, ~%llds each):\n",
              static_cast<long long>(std::chrono::seconds(kOperationsRun).count()));
  // Runs between the two agent blocks, with no bench agent alive, and uses the same fake docker as
  // the end-to-end run.
  auto local = operationsInProcess(fakeDocker);
  if (!local) return reportFailure(local.error(), logPath);
  printThroughput("in process (buildServerOperationResult)", *local);
  {
    std::filesystem::create_directories(dir.file("agent-ops"));
    benchAgent agent(**manager, dir.file("agent-ops"), "bench-ops", fakeDocker);
    auto serverId = agent.awaitControl(**manager);
    if (!serverId) return reportFailure(serverId.error(), logPath);
    auto remote = operationsEndToEnd(**manager, *serverId);
    if (!remote) return reportFailure(remote.error(), logPath);
    printThroughput("end to end (dev Manager + agent)", *remote);
  }
  // The order matters: the Manager stops first, then the sink is removed, then its descriptor is
  // closed. Otherwise a late log line could go to a closed descriptor.
  manager->reset();
  std::printf("load average after: %s\n", loadAverage().c_str());
  base::log::setSink({});
  if (logFd >= 0) ::close(logFd);
  return 0;
}

}  // namespace

int main() {
  // A peer closing its end must surface as a write error, not end the bench.
  ::signal(SIGPIPE, SIG_IGN);
  // Failures in base::Result are handled inside run(); this catches what throws instead, such as
  // create_directories().
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "control_bench: %s\n", e.what());
    return 1;
  }
}
