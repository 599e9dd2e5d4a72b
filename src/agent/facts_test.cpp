/*
 * Checks address selection, the assembled facts and the Docker version cache without relying on
 * the real host's interfaces, memory figures or Docker. One fixture supplies a host backed by a
 * temporary directory, the other a shell script posing as docker that logs each run, plus a real
 * unix socket file. Cache behaviour is judged by counting logged runs as well as by the version
 * returned. Tests that go through collectFacts share the process-wide cache, while the age test
 * builds its own with a hand-moved clock.
 */
#include "agent/facts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hoststats/linux_host.h"
#include "support/testsupport.h"

namespace agent {
namespace {

using Interfaces = std::vector<hoststats::Interface>;

// Builds an interface that hostAddresses accepts: the flags include "up" and lack "loopback".
// Cases needing other flags spell the interface out in full.
hoststats::Interface up(std::string name, std::vector<std::string> addresses) {
  return {std::move(name), 1500, "", {"up", "broadcast", "multicast", "running"}, std::move(addresses)};
}

// A host whose interface list is the test's, with just enough of /proc for
// the capacity readings.
class FactsFixture {
 public:
  explicit FactsFixture(Interfaces interfaces) : interfaces_(std::move(interfaces)) {
    std::filesystem::create_directories(dir_.path() + "/proc");
    testsupport::writeFile(dir_.path() + "/proc/meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
  }

  hoststats::LinuxHost host() const {
    hoststats::LinuxHostOptions options;
    options.procRoot = dir_.path() + "/proc";
    options.sysRoot = dir_.path() + "/sys";
    // Answers with fixed figures for whatever path is asked, so the disk size in the facts is 4096
    // bytes on any machine.
    options.filesystemUsage = [](const std::string&) -> base::Result<hoststats::FilesystemUsage> {
      return hoststats::FilesystemUsage{4096, 1024};
    };
    // Captures this, so the fixture must outlive the host it hands out. The tests keep the fixture
    // in a local variable and pass the host as a temporary.
    options.listInterfaces = [this]() -> base::Result<Interfaces> { return interfaces_; };
    return hoststats::LinuxHost(options);
  }

  // A path in the fixture's directory where nothing is created, so looking the program up fails
  // and the runtime is "none" even on a machine with Docker installed.
  std::string missingProgram() const { return dir_.file("no-such-program"); }

 private:
  testsupport::TempDir dir_;
  Interfaces interfaces_;
};

struct AddressCase {
  const char* name;
  Interfaces interfaces;
  std::vector<std::string> want;
};

TEST(HostAddressesTest, KeepInterfaceOrderAndSkipUnusableAddresses) {
  const std::vector<AddressCase> cases = {
      {"interface by interface, not family by family",
       {up("eth0", {"10.0.0.5/24", "2001:db8::5/64"}), up("docker0", {"172.17.0.1/16"})},
       {"10.0.0.5", "2001:db8::5", "172.17.0.1"}},
      {"kernel order kept, not sorted",
       {up("wlan0", {"192.168.1.4/24"}), up("eth0", {"10.0.0.5/24"})},
       {"192.168.1.4", "10.0.0.5"}},
      {"loopback and down interfaces skipped",
       {{"lo", 65536, "", {"up", "loopback", "running"}, {"127.0.0.1/8", "::1/128"}},
        {"eth1", 1500, "", {"broadcast", "multicast"}, {"10.1.0.1/24"}},
        up("eth0", {"10.0.0.5/24"})},
       {"10.0.0.5"}},
      {"loopback and link-local addresses skipped",
       {up("eth0", {"fe80::1/64", "169.254.3.4/16", "127.0.0.2/8", "10.0.0.5/24"})},
       {"10.0.0.5"}},
      {"an address on two interfaces kept at its first place",
       {up("eth0", {"10.0.0.5/24", "2001:db8::5/64"}), up("br0", {"2001:db8::5/64", "10.9.0.1/24"})},
       {"10.0.0.5", "2001:db8::5", "10.9.0.1"}},
      {"IPv6 written compressed, garbage skipped",
       {up("eth0", {"2001:0db8:0000:0000:0000:0000:0000:0005/64", "not-an-address", "10.0.0.5"})},
       {"2001:db8::5", "10.0.0.5"}},
      {"only a down interface", {{"eth0", 1500, "", {"broadcast"}, {"10.0.0.5/24"}}}, {}},
  };
  for (const AddressCase& c : cases) {
    FactsFixture fixture(c.interfaces);
    EXPECT_EQ(hostAddresses(fixture.host()), c.want) << c.name;
  }
}

// A failed listing must come back as an empty list rather than an error, since hostAddresses has
// no way to report one.
TEST(HostAddressesTest, FailedListingGivesNoAddresses) {
  hoststats::LinuxHostOptions options;
  options.listInterfaces = []() -> base::Result<Interfaces> { return base::failf("list network interfaces: denied"); };
  EXPECT_TRUE(hostAddresses(hoststats::LinuxHost(options)).empty());
}

TEST(CollectFactsTest, AddressesComeFromTheHostInterfaceList) {
  FactsFixture fixture({up("eth0", {"10.0.0.5/24", "2001:db8::5/64"}), up("docker0", {"172.17.0.1/16"})});
  config cfg;
  cfg.Hostname = "node-1";
  cfg.DockerBinary = fixture.missingProgram();
  auto facts = collectFacts(base::Context::background(), cfg, fixture.host());
  ASSERT_TRUE(facts.has_value()) << facts.error().message();
  EXPECT_EQ(facts->addresses, (std::vector<std::string>{"10.0.0.5", "2001:db8::5", "172.17.0.1"}));
  EXPECT_EQ(facts->runtime, "none");
  // The fixture's meminfo says 2048 kB, which the host reports in bytes: 2048 * 1024 = 2097152.
  EXPECT_EQ(facts->memoryBytes, 2048 * 1024);
  EXPECT_EQ(facts->diskBytes, 4096);
}

TEST(CollectFactsTest, DockerVersionQueryEndsWithTheContext) {
  FactsFixture fixture({});
  testsupport::TempDir dir;
  const std::string docker = dir.file("docker");
  // exec makes sleep take the place of the shell, so ending the spawned process ends the sleep
  // itself and no child stays behind for the 60 seconds.
  testsupport::writeScript(docker, "exec sleep 60\n");
  config cfg;
  cfg.Hostname = "node-1";
  cfg.DockerBinary = docker;
  // Turned on so that the missing executor capability checked below is due to the failed version
  // query and not to the config.
  cfg.Executor = true;
  auto ctx = base::Context::withCancel(base::Context::background());
  // Cancels from another thread because collectFacts blocks this one while the script sleeps. The
  // 100 ms give the query time to start first.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->cancel();
  });
  auto facts = collectFacts(ctx, cfg, fixture.host());
  stopper.join();
  // A cancelled query is not an error for the facts as a whole: they are still returned, with
  // runtime "none" and without the Docker capabilities.
  ASSERT_TRUE(facts.has_value()) << facts.error().message();
  EXPECT_EQ(facts->runtime, "none");
  EXPECT_FALSE(facts->capabilities.contains("ondrel.cluster/runtime.docker"));
  EXPECT_FALSE(facts->capabilities.contains("ondrel.cluster/capability.allocation-executor"));
}

// A docker program that counts its runs and answers with the version in
// its script, and a unix socket standing for the engine's.
class FakeDockerFixture {
 public:
  FakeDockerFixture() { writeProgram("24.0.7", 0); }
  ~FakeDockerFixture() { closeSocket(); }

  void writeProgram(const std::string& version, int exitCode) {
    // The script appends its arguments as one line to the runs file, prints the version and exits
    // with the given code. The run is logged before the exit, so failing runs are counted too.
    testsupport::writeScript(program(), "echo \"$@\" >> '" + runs() + "'\necho " + version + "\nexit " +
                                            std::to_string(exitCode) + "\n");
  }
  // An engine restart: the socket file is made anew.
  void restartEngine() {
    closeSocket();
    ::unlink(socketPath().c_str());
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
    // Binding is what creates the socket file. Nothing listens on it, because the cache only looks
    // at the file's identity and does not connect.
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  size_t runCount() const {
    auto content = testsupport::readFile(runs());
    // One line per run, so the number of newlines is the number of runs.
    return std::count(content.begin(), content.end(), '\n');
  }
  std::string program() const { return dir_.file("docker"); }
  std::string socketPath() const { return dir_.file("docker.sock"); }

 private:
  std::string runs() const { return dir_.file("runs"); }
  void closeSocket() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }
  testsupport::TempDir dir_;
  int socket_ = -1;
};

// Walks one cache entry through reuse, engine restart, upgrade, failure and recovery, so the run
// counts build on each other and the steps cannot be reordered. An entry left in the shared cache
// by another test does not match, because the program path lies in this test's own temporary
// directory.
TEST(CollectFactsTest, DockerVersionIsAskedOnceWhileDockerStaysTheSame) {
  FakeDockerFixture docker;
  docker.restartEngine();
  ::setenv("DOCKER_HOST", ("unix://" + docker.socketPath()).c_str(), 1);
  FactsFixture fixture({});
  config cfg;
  cfg.Hostname = "node-1";
  cfg.DockerBinary = docker.program();
  cfg.Executor = true;
  // Each call collects the full facts and also checks that both Docker capabilities appear exactly
  // when a runtime was found.
  auto runtime = [&] {
    auto facts = collectFacts(base::Context::background(), cfg, fixture.host());
    EXPECT_TRUE(facts.has_value());
    EXPECT_EQ(facts->capabilities.contains("ondrel.cluster/runtime.docker"), facts->runtime != "none");
    EXPECT_EQ(facts->capabilities.contains("ondrel.cluster/capability.allocation-executor"), facts->runtime != "none");
    return facts->runtime;
  };
  for (int heartbeat = 0; heartbeat < 3; ++heartbeat) EXPECT_EQ(runtime(), "docker/24.0.7");
  EXPECT_EQ(docker.runCount(), 1u);

  docker.restartEngine();
  // The first call after the restart sees a different socket file and asks again; the second
  // reuses that answer, which takes the count from 1 to 2.
  EXPECT_EQ(runtime(), "docker/24.0.7");
  EXPECT_EQ(runtime(), "docker/24.0.7");
  EXPECT_EQ(docker.runCount(), 2u) << "a new socket is a restarted engine";

  docker.writeProgram("25.0.1", 0);
  // The first element is the access time, left as it is; the second sets the modification time to
  // one second after the epoch, which cannot equal that of the script just replaced.
  timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};  // a modification time of its own, however fast the test
  ASSERT_EQ(::utimensat(AT_FDCWD, docker.program().c_str(), times, 0), 0);
  EXPECT_EQ(runtime(), "docker/25.0.1");
  EXPECT_EQ(docker.runCount(), 3u) << "a changed program is an upgrade";

  // A failing Docker is asked every time, as it always was, and reported
  // at once when it works again.
  docker.writeProgram("25.0.1", 1);
  // Rewriting the script changed its modification time again, so the remembered 25.0.1 no longer
  // matches. Neither failure is remembered, so both calls run the script and the count goes from 3
  // to 5.
  EXPECT_EQ(runtime(), "none");
  EXPECT_EQ(runtime(), "none");
  EXPECT_EQ(docker.runCount(), 5u);
  docker.writeProgram("25.0.2", 0);
  // No entry survived the failures, so this call asks whatever the file times are, making the
  // sixth run.
  EXPECT_EQ(runtime(), "docker/25.0.2");
  EXPECT_EQ(docker.runCount(), 6u);

  cfg.DockerBinary = docker.program() + "-missing";
  // The program lookup fails before the cache is consulted, so the remembered 25.0.2 is not
  // returned for a missing program.
  EXPECT_EQ(runtime(), "none");
  ::unsetenv("DOCKER_HOST");
}

TEST(DockerRuntimeCacheTest, AsksAgainAfterFiveMinutes) {
  FakeDockerFixture docker;
  // The cache reads this variable through the lambda, so adding to it moves the clock without any
  // real waiting.
  auto now = std::chrono::steady_clock::time_point{};
  dockerRuntimeCache cache([&] { return now; }, docker.socketPath());
  auto ctx = base::Context::background();
  EXPECT_EQ(cache.runtime(ctx, docker.program()), "docker/24.0.7");
  // At 4 minutes 59 seconds the answer is still reused and the count stays at 1.
  now += dockerRuntimeCache::kDockerVersionMaxAge - std::chrono::seconds(1);
  EXPECT_EQ(cache.runtime(ctx, docker.program()), "docker/24.0.7");
  EXPECT_EQ(docker.runCount(), 1u);
  // Now exactly five minutes have passed. The age must be strictly below the limit, so the entry
  // has expired and the script runs a second time although neither file changed.
  now += std::chrono::seconds(1);
  EXPECT_EQ(cache.runtime(ctx, docker.program()), "docker/24.0.7");
  EXPECT_EQ(docker.runCount(), 2u);
}

}  // namespace
}  // namespace agent
