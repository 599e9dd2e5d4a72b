/*
 * Brings up a private Docker engine under a temporary directory, imports a small busybox image and
 * runs client commands against it. start() checks the installation, then calls launch() and
 * importImage(); when one of them reports failure the caller gets null and a reason, and the
 * destructor clears up what already exists. launch() writes the wrapper script that docker() runs,
 * so client calls work only after that point.
 */
#include "support/dockerd.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/proc.h"
#include "base/strings.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDockerd = "/usr/sbin/dockerd";
constexpr const char* kDockerClient = "/usr/bin/docker";
constexpr const char* kBusybox = "/bin/busybox";
constexpr const char* kApplets[] = {"sh", "sleep", "cat", "echo", "env", "true", "false", "ls"};
constexpr const char* kEntrypoints[] = {"ondrel-node-entrypoint", "ondrel-controller-runtime", "ondrel-agent"};
constexpr auto kStartWait = 60s;
constexpr auto kStopGrace = 30s;

bool installed() {
  return ::access(kDockerd, X_OK) == 0 && ::access(kDockerClient, X_OK) == 0 && ::access(kBusybox, X_OK) == 0;
}

base::proc::Outcome runProgram(std::vector<std::string> argv, base::Duration limit) {
  base::proc::Options options;
  options.argv = std::move(argv);
  options.timeLimit = limit;
  return base::proc::run(options);
}

// Keeps the end of a log, where the reason for a failed start is likely to be: of 5000 characters
// it returns those from 3000 on.
std::string tail(const std::string& text, size_t size = 2000) {
  return text.size() <= size ? text : text.substr(text.size() - size);
}

}  // namespace

std::unique_ptr<TestDockerd> TestDockerd::start(std::string& whyNot) {
  // The script's own result is not used; the second check decides whether the programs are there.
  if (!installed()) runProgram({"bash", std::string(ONDREL_SOURCE_DIR) + "/scripts/install-deps"}, 900s);
  if (!installed()) {
    whyNot = "dockerd cannot start: docker.io or busybox-static is not installed (run scripts/install-deps as root)";
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it. On an early return the unique_ptr
  // runs the destructor, which stops the daemon and removes the directory.
  std::unique_ptr<TestDockerd> engine(new TestDockerd());
  if (!engine->launch(whyNot) || !engine->importImage(whyNot)) return nullptr;
  return engine;
}

bool TestDockerd::launch(std::string& whyNot) {
  // Short paths: the engine's own sockets must fit in a unix socket address.
  char pattern[] = "/tmp/ondrel-dockerd-XXXXXX";
  // mkdtemp writes the chosen name into the array, so the pattern has to be writable.
  if (::mkdtemp(pattern) == nullptr) {
    whyNot = "dockerd cannot start: no temporary directory";
    return false;
  }
  root_ = pattern;
  socket_ = root_ + "/docker.sock";
  wrapper_ = root_ + "/docker";
  writeScript(wrapper_, "exec " + std::string(kDockerClient) + " -H unix://" + socket_ + " \"$@\"\n");
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kDockerd, "--iptables=false", "--ip6tables=false", "--bridge=none",
                               "--data-root=" + root_ + "/data", "--exec-root=" + root_ + "/exec",
                               "--pidfile=" + root_ + "/dockerd.pid", "--host=unix://" + socket_},
      root_ + "/dockerd.log");
  auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // A daemon that has already exited will not answer, so there is no point in using up the rest
    // of the wait.
    if (!daemon_->running()) break;
    // A running process may not be listening yet. The server's version can only come from the
    // engine, so success here shows that it answers on the socket.
    if (docker({"version", "--format", "{{.Server.Version}}"}).exitCode == 0) return true;
    std::this_thread::sleep_for(200ms);
  }
  whyNot = "dockerd cannot start here; its log ends with:\n" + tail(readFile(root_ + "/dockerd.log"));
  return false;
}

bool TestDockerd::importImage(std::string& whyNot) {
  std::string rootfs = root_ + "/rootfs";
  std::filesystem::create_directories(rootfs + "/bin");
  std::filesystem::create_directories(rootfs + "/usr/local/bin");
  std::filesystem::create_directories(rootfs + "/tmp");
  std::filesystem::copy_file(kBusybox, rootfs + "/bin/busybox");
  // Busybox chooses its applet by the name it is called under. The relative target resolves within
  // the same bin directory, so the links hold inside the container as well.
  for (const char* applet : kApplets) std::filesystem::create_symlink("busybox", rootfs + "/bin/" + applet);
  for (const char* entrypoint : kEntrypoints) writeScript(rootfs + "/usr/local/bin/" + entrypoint, "exec \"$@\"\n");
  std::string tarball = root_ + "/rootfs.tar";
  // With -C and "." the archive's paths start at the image root and do not include the temporary
  // directory.
  auto packed = runProgram({"tar", "-C", rootfs, "-cf", tarball, "."}, 60s);
  auto imported = docker({"import", tarball, kImage});
  // Removed before the results are examined, so a failed import leaves no staging files behind
  // either.
  std::filesystem::remove_all(rootfs);
  std::filesystem::remove(tarball);
  if (!packed.status || imported.exitCode != 0) {
    whyNot = "cannot build the test image: " + packed.errorOutput + imported.errors;
    return false;
  }
  return true;
}

TestDockerd::~TestDockerd() {
  // Containers are removed first, while the engine can still answer. daemon_ is null when launch()
  // got no temporary directory.
  if (daemon_ && daemon_->running()) {
    std::string ids = dockerText({"ps", "--all", "--quiet"});
    std::vector<std::string> remove = {"rm", "--force"};
    for (auto id : base::splitFields(ids)) remove.emplace_back(id);
    // Two elements are just "rm --force"; without an id there is nothing to remove.
    if (remove.size() > 2) docker(remove);
    daemon_->stop(kStopGrace);
  }
  // The error_code overload reports failures without throwing a filesystem error, which must not
  // leave a destructor.
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

TestDockerd::answer TestDockerd::docker(std::vector<std::string> args) const {
  args.insert(args.begin(), wrapper_);
  auto outcome = runProgram(std::move(args), 120s);
  return {outcome.exitCode, std::move(outcome.output), std::move(outcome.errorOutput)};
}

// A failed command and one that printed nothing look alike here; use docker() where the difference
// matters.
std::string TestDockerd::dockerText(std::vector<std::string> args) const {
  auto result = docker(std::move(args));
  if (result.exitCode != 0) return {};
  return std::string(base::trimSpace(result.output));
}

}  // namespace testsupport
