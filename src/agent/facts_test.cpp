#include "agent/facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hoststats/linux_host.h"
#include "support/testsupport.h"

namespace agent {
namespace {

using Interfaces = std::vector<hoststats::Interface>;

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
    options.filesystemUsage = [](const std::string&) -> base::Result<hoststats::FilesystemUsage> {
      return hoststats::FilesystemUsage{4096, 1024};
    };
    options.listInterfaces = [this]() -> base::Result<Interfaces> { return interfaces_; };
    return hoststats::LinuxHost(options);
  }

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
  EXPECT_EQ(facts->memoryBytes, 2048 * 1024);
  EXPECT_EQ(facts->diskBytes, 4096);
}

TEST(CollectFactsTest, DockerVersionQueryEndsWithTheContext) {
  FactsFixture fixture({});
  testsupport::TempDir dir;
  const std::string docker = dir.file("docker");
  testsupport::writeScript(docker, "exec sleep 60\n");
  config cfg;
  cfg.Hostname = "node-1";
  cfg.DockerBinary = docker;
  cfg.Executor = true;
  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->cancel();
  });
  auto facts = collectFacts(ctx, cfg, fixture.host());
  stopper.join();
  ASSERT_TRUE(facts.has_value()) << facts.error().message();
  EXPECT_EQ(facts->runtime, "none");
  EXPECT_FALSE(facts->capabilities.contains("ondrel.cluster/runtime.docker"));
  EXPECT_FALSE(facts->capabilities.contains("ondrel.cluster/capability.allocation-executor"));
}

}  // namespace
}  // namespace agent
