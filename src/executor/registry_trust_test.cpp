#include "executor/registry_trust.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/certs.h"
#include "base/fsx.h"
#include "executor/registry_hosts.h"
#include "support/testsupport.h"

namespace executor {
namespace {

using namespace std::chrono_literals;

TEST(RegistryHostsTest, ManagerURLs) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"https://manager.example", {"manager.example:443"}},
      {"HTTPS://manager.example/api", {"manager.example:443"}},
      {"http://10.0.0.1", {"10.0.0.1:80"}},
      {"https://[fd00::1]:8443", {"[fd00::1]:8443"}},
      {"https://user@manager.example:9443/x", {"manager.example:9443"}},
      {"ftp://manager.example", {}},
      {"https://:443", {}},
      {"10.0.0.1:18443", {"10.0.0.1:18443"}},
      {"  manager.example  ", {"manager.example"}},
      {"fd00::1", {"fd00::1"}},
      {"", {}},
  };
  for (const auto& [url, hosts] : cases) EXPECT_EQ(dockerRegistryHostsForManager(url), hosts) << url;
}

TEST(RegistryHostsTest, ImageReferences) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"registry.example/app:1", {"registry.example"}},
      {"registry.example:5000/team/app:1", {"registry.example:5000"}},
      {"localhost/app", {"localhost"}},
      {"[fd00::1]:5000/app", {"[fd00::1]:5000"}},
      {"registry.example/app@sha256:abc", {"registry.example"}},
      {"app@sha256:a/b.c", {}},
      {"library/nginx", {}},
      {"nginx", {}},
      {"nginx:1.25", {}},
      {" ", {}},
  };
  for (const auto& [reference, hosts] : cases) EXPECT_EQ(dockerRegistryHostsForImage(reference), hosts) << reference;
}

TEST(RegistryHostsTest, NormalisedHosts) {
  const std::pair<std::string, std::string> cases[] = {
      {"registry.example", "registry.example"},
      {"registry.example:5000", "registry.example:5000"},
      {"https://registry.example:5000/v2", "registry.example:5000"},
      {"[fd00::1]:5000", "[fd00::1]:5000"},
      {"[fd00::1]", "fd00::1"},
      {":5000", ""},
      {"host:", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {"", ""},
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(normalizeDockerRegistryHost(text), host) << text;
  EXPECT_EQ(uniqueStrings({" a ", "", "b", "a", "  "}), (std::vector<std::string>{"a", "b"}));
}

mode_t permissionsOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

std::string freshCA(std::string_view name) {
  auto ca = base::certs::createCA(name, 1h);
  EXPECT_TRUE(ca);
  return ca->certPem;
}

// Points the trust root at a temporary directory for the test's life.
class RegistryTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    root_ = dir_.file("certs.d");
    ::setenv("ONDREL_CLUSTER_DOCKER_CERTS_D", (" " + root_ + " ").c_str(), 1);
    caPath_ = dir_.file("manager-ca.pem");
    testsupport::writeFile(caPath_, freshCA("first"), 0600);
  }
  void TearDown() override { ::unsetenv("ONDREL_CLUSTER_DOCKER_CERTS_D"); }

  testsupport::TempDir dir_;
  std::string root_;
  std::string caPath_;
};

TEST_F(RegistryTrustTest, TrustRootComesFromTheEnvironment) {
  EXPECT_EQ(dockerCertsRoot(), root_);
  ::setenv("ONDREL_CLUSTER_DOCKER_CERTS_D", "  ", 1);
  EXPECT_EQ(dockerCertsRoot(), "/etc/docker/certs.d");
  ::unsetenv("ONDREL_CLUSTER_DOCKER_CERTS_D");
  EXPECT_EQ(dockerCertsRoot(), "/etc/docker/certs.d");
}

TEST_F(RegistryTrustTest, InstallsTheCAPerHostAndReplacesItOnlyWhenChanged) {
  ASSERT_TRUE(ensureDockerManagerCATrust(caPath_, "https://[fd00::1]:8443"));
  std::string installed = root_ + "/[fd00::1]:8443/ca.crt";
  EXPECT_EQ(testsupport::readFile(installed), testsupport::readFile(caPath_));
  EXPECT_EQ(permissionsOf(root_ + "/[fd00::1]:8443"), 0755u);
  EXPECT_EQ(permissionsOf(installed), 0644u);

  // Unchanged: nothing written (the same file stays in place).
  ino_t first = inodeOf(installed);
  ASSERT_TRUE(ensureDockerManagerCATrust(caPath_, "https://[fd00::1]:8443"));
  EXPECT_EQ(inodeOf(installed), first);

  // Changed: replaced through a temporary file renamed into place.
  testsupport::writeFile(caPath_, freshCA("second"), 0600);
  ASSERT_TRUE(ensureDockerManagerCATrust(caPath_, "https://[fd00::1]:8443"));
  EXPECT_NE(inodeOf(installed), first);
  EXPECT_EQ(testsupport::readFile(installed), testsupport::readFile(caPath_));
  EXPECT_EQ(permissionsOf(installed), 0644u);
  EXPECT_EQ(testsupport::listDir(root_ + "/[fd00::1]:8443"), std::vector<std::string>{"ca.crt"});
}

TEST_F(RegistryTrustTest, SettingsThatInstallNothing) {
  for (std::string ca : {std::string(""), std::string("relative.pem"), dir_.file("a,b.pem")}) {
    EXPECT_TRUE(ensureDockerManagerCATrustForHosts(ca, {"registry.example"})) << ca;
  }
  EXPECT_TRUE(ensureDockerManagerCATrustForHosts(caPath_, {}));
  // Hosts that would leave the trust root, or that a C string would cut
  // short, are skipped.
  EXPECT_TRUE(ensureDockerManagerCATrustForHosts(
      caPath_, {"..", ".", "a/b", "a\\b", " ", std::string("..\0x", 4), "registry\x01.example", "a\tb"}));
  EXPECT_NE(::access(root_.c_str(), F_OK), 0);
  EXPECT_NE(::access((dir_.path() + "/ca.crt").c_str(), F_OK), 0);
}

TEST_F(RegistryTrustTest, CAFileProblems) {
  auto missing = ensureDockerManagerCATrustForHosts(dir_.file("absent.pem"), {"registry.example"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read Manager CA " + dir_.file("absent.pem") + ": "));

  testsupport::writeFile(dir_.file("key.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  auto noCertificate = ensureDockerManagerCATrustForHosts(dir_.file("key.pem"), {"registry.example"});
  ASSERT_FALSE(noCertificate);
  EXPECT_EQ(noCertificate.error().message(),
            "Manager CA " + dir_.file("key.pem") + " does not contain a PEM certificate");
  EXPECT_NE(::access(root_.c_str(), F_OK), 0);

  EXPECT_TRUE(pemContainsCertificate("junk before\n" + testsupport::readFile(caPath_)));
  EXPECT_FALSE(pemContainsCertificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

TEST_F(RegistryTrustTest, OneFailingHostDoesNotStopTheOthers) {
  ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  testsupport::writeFile(root_ + "/blocked.example", "a file where a directory belongs");
  auto result = ensureDockerManagerCATrustForHosts(caPath_, {"blocked.example", "open.example:5000"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("create docker certs.d dir " + root_ + "/blocked.example: "))
      << result.error().message();
  EXPECT_EQ(testsupport::readFile(root_ + "/open.example:5000/ca.crt"), testsupport::readFile(caPath_));
}

}  // namespace
}  // namespace executor

namespace executor {
namespace {

// The default trust root is the host's own /etc/docker/certs.d: written
// here only inside a private mount namespace, over a scratch file system.
TEST(RegistryTrustDefaultRootTest, InstallsUnderEtcDockerCertsD) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("ca.pem"), freshCA("default-root"), 0600);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 2: no namespace here (the test skips); 1: the check failed.
    ::unsetenv("ONDREL_CLUSTER_DOCKER_CERTS_D");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    ::mkdir("/etc/docker", 0755);
    if (::mount("tmpfs", "/etc/docker", "tmpfs", 0, "mode=0755") != 0) ::_exit(2);
    bool installed = ensureDockerManagerCATrustForHosts(dir.file("ca.pem"), {"registry.example:5000"}).has_value();
    auto copy = base::fsx::readFile("/etc/docker/certs.d/registry.example:5000/ca.crt");
    ::_exit(installed && copy && *copy == testsupport::readFile(dir.file("ca.pem")) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(::access("/etc/docker/certs.d/registry.example:5000", F_OK), 0) << "the host's own root was touched";
}

}  // namespace
}  // namespace executor
