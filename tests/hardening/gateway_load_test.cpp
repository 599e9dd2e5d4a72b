// The storage gateway under load on loopback: a thousand keep-alive
// connections with a sustained mix of GET and PUT while two hundred
// connections sit idle without a request. Asserts no error, no wrong byte,
// and a resident size that stays flat; never speed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;

constexpr int kBusyConnections = 1000;
constexpr int kIdleConnections = 200;
constexpr int kClientThreads = 4;
constexpr int kRounds = 30;          // every busy connection sends one request per round
constexpr int kPutEvery = 4;        // one request in four is a PUT
constexpr int kObjects = 50;
constexpr int kWarmupRounds = 2;    // memory is compared from here on
constexpr auto kReplyTimeout = 60s;  // a stuck reply fails the test instead of hanging it
constexpr std::string_view kKey = "load-gateway-key";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;  // sanitizers keep freed memory resident
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
constexpr long kMemoryGrowthBoundKiB = 32 * 1024;

std::string objectName(int n) { return "obj-" + std::to_string(n % kObjects); }

// Each object always gets the same bytes, so whatever a GET returns while
// PUTs of it run must equal them exactly.
std::string objectContent(int n) {
  std::string content(2048 + n % kObjects * 37, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + n % kObjects) % 26);
  return content;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A blocking loopback connection with a receive time-out.
class connection {
 public:
  explicit connection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kReplyTimeout).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  bool open() const { return fd_ >= 0; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next reply's status and body; status 0 when the connection failed.
  std::pair<int, std::string> reply() {
    size_t headerEnd;
    while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return {0, ""};
    }
    std::string_view head(buffer_.data(), headerEnd);
    int status = 0;
    if (head.size() < 12) return {0, ""};
    std::from_chars(head.data() + 9, head.data() + 12, status);
    size_t length = 0;
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      size_t digits = lower.find_first_not_of(' ', at + 17);
      std::from_chars(lower.data() + digits, lower.data() + lower.size(), length);
    }
    const size_t total = headerEnd + 4 + length;
    while (buffer_.size() < total) {
      if (!receive()) return {0, ""};
    }
    std::string body = buffer_.substr(headerEnd + 4, length);
    buffer_.erase(0, total);
    return {status, std::move(body)};
  }

  // True once the peer closed (not on time-out or error).
  bool closedByPeer() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  bool receive() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

std::string request(std::string_view method, int object, bool withBody) {
  std::string text = std::string(method) + " /v1/storage/pool-load/object/" + objectName(object) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Ondrel-Storage-Key: " + std::string(kKey) + "\r\n";
  if (withBody) {
    std::string body = objectContent(object);
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else {
    text += "\r\n";
  }
  return text;
}

bool stored(int status) { return status == 200 || status == 201 || status == 204; }

// Gives this process and its children room for both ends of every connection.
bool raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(GatewayLoad, ThousandKeepAliveConnectionsBesideIdleOnesLoseNothing) {
  if (!raiseDescriptorLimit(4096)) GTEST_SKIP() << "the descriptor limit is below 4096";
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("key"), kKey, 0600);
  ASSERT_EQ(::mkdir(dir.file("root").c_str(), 0700), 0);
  testsupport::ChildProcess gateway({testsupport::builtProgram("bench/gateway_bench_main"), "127.0.0.1:0",
                                     dir.file("root"), dir.file("key")},
                                    dir.file("gateway.out"), dir.file("gateway.err"));
  auto listening = gateway.waitForLine([](const std::string& line) { return line.starts_with("listening on port "); },
                                       30s);
  ASSERT_TRUE(listening) << gateway.errorOutput();
  const auto port = static_cast<uint16_t>(std::stoi(listening->substr(18)));

  {
    connection setup(port);
    ASSERT_TRUE(setup.open());
    for (int n = 0; n < kObjects; ++n) {
      ASSERT_TRUE(setup.send(request("PUT", n, true)));
      ASSERT_TRUE(stored(setup.reply().first)) << gateway.errorOutput();
    }
  }

  std::vector<std::unique_ptr<connection>> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    idle.push_back(std::make_unique<connection>(port));
    ASSERT_TRUE(idle.back()->open());
  }
  std::vector<std::unique_ptr<connection>> busy;
  for (int i = 0; i < kBusyConnections; ++i) {
    busy.push_back(std::make_unique<connection>(port));
    ASSERT_TRUE(busy.back()->open());
  }

  std::atomic<int> errors{0};
  std::atomic<int> gets{0};
  std::atomic<int> puts{0};
  std::atomic<int> roundsDone{0};
  std::atomic<long> warmResident{0};
  std::vector<std::string> firstErrors(kClientThreads);
  auto client = [&](int thread) {
    const int first = thread * kBusyConnections / kClientThreads;
    const int last = (thread + 1) * kBusyConnections / kClientThreads;
    for (int round = 0; round < kRounds; ++round) {
      // A request on every connection of this thread, then every reply:
      // all thousand connections carry a request at once.
      for (int c = first; c < last; ++c) {
        const bool put = (c + round) % kPutEvery == 0;
        if (!busy[c]->send(request(put ? "PUT" : "GET", c + round, put))) ++errors;
      }
      for (int c = first; c < last; ++c) {
        const bool put = (c + round) % kPutEvery == 0;
        auto [status, body] = busy[c]->reply();
        const bool ok = put ? stored(status) : status == 200 && body == objectContent(c + round);
        if (!ok) {
          if (errors++ == 0) firstErrors[thread] = "status " + std::to_string(status) + " on connection " + std::to_string(c);
        }
        ++(put ? puts : gets);
      }
      if (++roundsDone == kWarmupRounds * kClientThreads) warmResident = residentKiB(gateway.pid());
    }
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < kClientThreads; ++t) clients.emplace_back(client, t);
  for (auto& t : clients) t.join();
  const long finalResident = residentKiB(gateway.pid());

  std::string firstError;
  for (const auto& e : firstErrors) firstError += e;
  EXPECT_EQ(errors.load(), 0) << "first: " << firstError << "\n" << gateway.errorOutput();
  std::cout << "gateway load: " << busy.size() << " keep-alive connections, " << idle.size() << " idle, " << gets
            << " GET and " << puts << " PUT, " << errors << " errors; gateway resident " << warmResident
            << " KiB after warm-up, " << finalResident << " KiB at the end\n";
  if (kMemoryIsMeasurable) {
    EXPECT_LT(finalResident - warmResident, kMemoryGrowthBoundKiB);
  }

  // The idle ones never sent a header: the gateway closes them on its own.
  int idleClosed = 0;
  for (auto& c : idle) idleClosed += c->closedByPeer() ? 1 : 0;
  EXPECT_EQ(idleClosed, kIdleConnections) << "connections without a request stay open";
  EXPECT_TRUE(gateway.running()) << gateway.errorOutput();
}

}  // namespace
