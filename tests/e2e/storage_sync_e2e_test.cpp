// Two agents as storage nodes beside the dev Manager: node A serves the
// objects from its gateway, node B replicates the pool on "storage.sync",
// first straight from A with capability tokens, then, with A gone, from the
// Manager; and B projects the replica into a mount directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/json.h"
#include "e2e/fixture.h"
#include "transport/http_client.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::eventually;

// Runs real agents as storage nodes and checks them from three sides: the JSON result of the admin
// command, the files below the node's directories, and the lines in the Manager's log, which tell
// which route the bytes took. The fixture writes the pool files before a test starts the Manager.
// Each test then starts its agents and waits for their server ids, which the admin commands need.
// In the replication test the test itself uploads the objects to node A, using this key and the
// Manager's object ids.
constexpr std::string_view kGatewayKey = "e2e-gateway-key";

// A port nobody listens on right now, for a gateway that has to be named
// to the Manager before it starts.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays zero, so bind lets the kernel choose one. After close the port is free again
  // and not reserved.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The dev Manager's id of a pool file: the name itself when it is a valid id.
std::string objectIdOf(std::string_view name) {
  // "big.bin" has no slash and is its own id, while "docs/readme.txt" goes on to be hashed.
  if (name.find('/') == std::string_view::npos) return std::string(name);
  auto digest = base::crypto::sha256(name);
  // The first 16 digest bytes give 32 hex digits, so a hashed id is 34 characters long.
  return "o-" + base::crypto::hexEncode(std::span<const uint8_t>(digest.data(), 16));
}

// The "result" of an operation printed by the admin command.
boost::json::object operationResult(const base::proc::Outcome& outcome) {
  // Output that isn't a JSON object, or has no "result" object, gives an empty object. The key
  // comparison in the test then fails with a readable difference.
  auto value = base::json::parse(outcome.output);
  if (!value || !value->is_object()) return {};
  auto* result = value->get_object().if_contains("result");
  return result != nullptr && result->is_object() ? result->get_object() : boost::json::object{};
}

std::vector<std::string> keysOf(const boost::json::object& object) {
  std::vector<std::string> keys;
  for (const auto& item : object) keys.emplace_back(item.key());
  // Sorted so that the comparison doesn't depend on the order in which the result was written.
  std::sort(keys.begin(), keys.end());
  return keys;
}

class StorageSyncTest : public EndToEndTest {
 protected:
  void SetUp() override {
    // The sizes are 5242880 and 8 bytes. The byte total expected after the sync is derived from
    // them, so change both together.
    files_ = {{"big.bin", patterned(5 << 20)}, {"docs/readme.txt", "read me\n"}};
    for (const auto& [name, content] : files_) {
      // Needed for names with a directory part, such as docs/readme.txt.
      std::filesystem::create_directories(std::filesystem::path(poolFile(name)).parent_path());
      testsupport::writeFile(poolFile(name), content);
    }
    testsupport::writeFile(dir_.file("gateway.key"), std::string(kGatewayKey) + "\n", 0600);
  }

  std::string poolFile(std::string_view name) const { return dataDir() + "/storage-pools/p1/" + std::string(name); }

  static std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    // i * 131 alone would repeat each 256 bytes. The i / 4093 term shifts later blocks: byte 0 is
    // 0 and byte 8192 is 2, so swapped chunks are noticed.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 4093);
    return bytes;
  }

  // The name prefixes the pool root and the mounts file, which keeps two agents apart in one
  // temporary directory. Node B passes an empty listen address.
  std::vector<std::string> storageArgs(const std::string& name, const std::string& listen) const {
    return {"--storage-node=true", "--storage-listen", listen, "--storage-gateway-key-file", dir_.file("gateway.key"),
            "--storage-node-root", dir_.file(name + "-pools"), "--storage-state", dir_.file(name + "-mounts.json")};
  }

  // Polls until an agent with this hostname is both listed and connected, since commands can reach
  // it only then. Returns an empty string after 30 seconds, which callers have to check.
  std::string serverIdOf(const std::string& hostname) {
    std::string id;
    eventually(
        [&] {
          for (const auto& server : manager().servers()) {
            if (server.hostname == hostname && server.connected) id = server.id;
          }
          return !id.empty();
        },
        30s);
    return id;
  }

  // Uploads straight to a gateway over plain HTTP. A refused connection or a status other than 200
  // gives false, so the caller can retry until the gateway is up.
  bool put(uint16_t port, const std::string& object, const std::string& content) {
    auto built = transport::NewHTTPTransport(transport::TlsOptions{});
    if (!built) return false;
    transport::HttpClient client(std::move(*built), transport::ClientOptions{.overallTimeout = 20s});
    transport::Request request;
    request.method = "PUT";
    request.url = fmt::format("http://127.0.0.1:{}/v1/storage/p1/object/{}", port, object);
    request.headers = {{"X-Ondrel-Storage-Key", std::string(kGatewayKey)}};
    request.body = content;
    auto reply = client.send(base::Context::background(), request, 4096);
    return reply && reply->status == 200;
  }

  // Counts over the whole log since the Manager started, so a later count in the same test
  // includes the earlier operations.
  size_t managerLogCount(std::string_view text) {
    std::string log = manager().process().output();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  std::map<std::string, std::string> files_;
};

TEST_F(StorageSyncTest, ANodeReplicatesAPoolFromAPeerGatewayThenFromTheManager) {
  // Chosen before either process runs, because the Manager is told the endpoint at startup and
  // node A has to listen on that same port.
  uint16_t gatewayPort = freePort();
  ASSERT_TRUE(startManager({"--storage-gateway-endpoint", fmt::format("http://127.0.0.1:{}", gatewayPort),
                            "--storage-gateway-key-file", dir_.file("gateway.key")})
                  .ready());
  // Started first, which makes it agents_[0], the one stopped halfway through the test.
  startAgent({.hostname = "node-a", .extraArgs = storageArgs("a", fmt::format("127.0.0.1:{}", gatewayPort))});
  startAgent({.hostname = "node-b", .extraArgs = storageArgs("b", "")});
  std::string nodeA = serverIdOf("node-a");
  std::string nodeB = serverIdOf("node-b");
  ASSERT_FALSE(nodeA.empty());
  ASSERT_FALSE(nodeB.empty());
  for (const auto& [name, content] : files_) {
    // The first uploads may come before node A's gateway listens, hence the retries. Objects go in
    // under the Manager's ids, since node B asks for them by those.
    ASSERT_TRUE(eventually([&] { return put(gatewayPort, objectIdOf(name), content); }, 30s)) << name;
  }

  auto synced = manager().adminCommand({"storage-sync", nodeB, "p1", "--timeout", "60s"});
  ASSERT_EQ(synced.exitCode, 0) << synced.output << synced.errorOutput;
  auto result = operationResult(synced);
  EXPECT_EQ(keysOf(result), (std::vector<std::string>{"bytes", "generated_at", "object_count", "pool_id", "root_path",
                                                      "transport"}));
  // 5242880 bytes of big.bin plus the 8 bytes of "read me\n", 5242888 in all.
  EXPECT_EQ(result["bytes"].to_number<int64_t>(), (5 << 20) + 8);
  EXPECT_EQ(result["object_count"].to_number<int64_t>(), 2);
  EXPECT_EQ(result["pool_id"].as_string(), "p1");
  // The result gives this name even though the object bytes come from node A here, so the log
  // counts below have to show the source.
  EXPECT_EQ(result["transport"].as_string(), "manager-mtls");
  std::string replica = dir_.file("b-pools/p1");
  EXPECT_EQ(result["root_path"].as_string(), replica);
  for (const auto& [name, content] : files_) {
    EXPECT_TRUE(testsupport::readFile(replica + "/objects/" + objectIdOf(name) + ".blob") == content) << name;
  }
  // One location request for each file and no content request. The Manager holds the same files,
  // so equal bytes alone wouldn't prove that they came from node A.
  EXPECT_EQ(managerLogCount("storage object location requested"), 2u);
  EXPECT_EQ(managerLogCount("storage object content requested"), 0u);

  // Node A gone: the bytes come from the Manager's replica routes.
  agents_[0]->process().stop();
  // Without this, the second sync could find its blobs already in place and fetch nothing.
  std::filesystem::remove_all(replica);
  auto fallback = manager().adminCommand({"storage-sync", nodeB, "p1", "--timeout", "60s"});
  ASSERT_EQ(fallback.exitCode, 0) << fallback.output << fallback.errorOutput;
  // One line for each of the two files, which shows that the Manager served them this time.
  EXPECT_EQ(managerLogCount("route=replica-objects"), 2u);
  EXPECT_TRUE(testsupport::readFile(replica + "/objects/big.bin.blob") == files_["big.bin"]);
  // Neither sync leaves other entries beside the replica and the sync directory.
  EXPECT_EQ(testsupport::listDir(dir_.file("b-pools")), (std::vector<std::string>{".ondrel+sync", "p1"}));
}

TEST_F(StorageSyncTest, ANodeProjectsThePoolIntoAMountDirectory) {
  // No gateway endpoint is named here and no second node runs, so the Manager is the source of the
  // pool's bytes.
  ASSERT_TRUE(startManager({"--storage-gateway-key-file", dir_.file("gateway.key")}).ready());
  startAgent({.hostname = "node-b", .extraArgs = storageArgs("b", "")});
  std::string nodeB = serverIdOf("node-b");
  ASSERT_FALSE(nodeB.empty());
  if (::geteuid() != 0) GTEST_SKIP() << "projections write below /mnt: needs root";

  // A directory of its own under a managed root, removed again below.
  std::string mountPath = "/mnt/ondrel-e2e-" + std::to_string(::getpid());
  auto mounted = manager().adminCommand({"storage-mount", nodeB, "m1", "p1", mountPath});
  ASSERT_EQ(mounted.exitCode, 0) << mounted.output << mounted.errorOutput;
  auto result = operationResult(mounted);
  EXPECT_EQ(result["transport"].as_string(), "manager-mtls");
  // The projection shows the file under its pool name, not under the hashed id that the replica
  // uses.
  EXPECT_EQ(testsupport::readFile(mountPath + "/docs/readme.txt"), "read me\n");

  auto again = manager().adminCommand({"storage-mount", nodeB, "m1", "p1", mountPath});
  // Repeating the same mount is reported as already done rather than as an error.
  EXPECT_THAT(again.output, HasSubstr("\"idempotent\": true"));
  auto unmounted = manager().adminCommand({"storage-unmount", nodeB, "m1", "p1", mountPath});
  EXPECT_EQ(unmounted.exitCode, 0) << unmounted.output << unmounted.errorOutput;
  EXPECT_FALSE(std::filesystem::exists(mountPath + "/docs/readme.txt"));
  // Unmounting is only required to take the projected file away, so what is left of the directory
  // is removed here.
  std::filesystem::remove_all(mountPath);
}

TEST_F(StorageSyncTest, AMountPathWithANulNeverLeavesTheManagedRoots) {
  ASSERT_TRUE(startManager({"--storage-gateway-key-file", dir_.file("gateway.key")}).ready());
  startAgent({.hostname = "node-b", .extraArgs = storageArgs("b", "")});
  std::string nodeB = serverIdOf("node-b");
  ASSERT_FALSE(nodeB.empty());
  if (::geteuid() != 0) GTEST_SKIP() << "the agent checks mount paths against /mnt as root";
  if (!std::filesystem::is_directory("/mnt")) GTEST_SKIP() << "no /mnt here";

  // "/mnt/..\0<dir>" once reached the kernel as "/mnt/..<dir>": the test's
  // own directory stands in for /etc.
  std::string victim = dir_.file("victim");
  std::filesystem::create_directories(victim);
  testsupport::writeFile(victim + "/hosts", "hosts", 0644);
  // Tries the directory itself and a child that doesn't exist yet, so both changing the one and
  // creating the other would be noticed.
  for (std::string suffix : {"", "/m1"}) {
    std::string payload = fmt::format(
        R"({{"mount_id":"m1","pool_id":"p1","mount_path":"/mnt/..\u0000{}{}","mode":"read-only"}})", victim, suffix);
    auto mounted = manager().adminCommand({"operation", nodeB, "storage.mount", "--payload", payload, "--timeout", "60s"});
    EXPECT_NE(mounted.exitCode, 0) << mounted.output;
    // Matching the message shows that the path check refused the mount, and not some unrelated
    // failure.
    EXPECT_THAT(mounted.output + mounted.errorOutput,
                HasSubstr("storage operation payload contains an invalid mount identity or path"));
  }
  // Nothing was added and nothing removed, so "m1" was not created either.
  EXPECT_EQ(testsupport::listDir(victim), std::vector<std::string>{"hosts"});
  EXPECT_EQ(std::filesystem::status(victim + "/hosts").permissions(), std::filesystem::perms(0644));
  // The owner's write bit is still set, so the read-only mode in the payload was not applied to
  // the directory.
  EXPECT_EQ(std::filesystem::status(victim).permissions() & std::filesystem::perms(0200), std::filesystem::perms(0200));
}

}  // namespace
}  // namespace e2e
