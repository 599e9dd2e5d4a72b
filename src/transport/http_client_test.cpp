// The client against a real HTTP server on 127.0.0.1.
#include "transport/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/https_server.h"

namespace transport {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpsServer;
using testsupport::HttpsServerOptions;

constexpr size_t kMiB = 1 << 20;
constexpr auto kSafetyTimeout = std::chrono::seconds(20);

HttpClient plainClient(ClientOptions options = {kSafetyTimeout, {}}) {
  auto transport = NewHTTPTransport("", "", {});
  EXPECT_TRUE(transport.has_value());
  return HttpClient(*transport, std::move(options));
}

std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Remembers every request the server saw.
class RequestLog {
 public:
  void add(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  std::vector<HttpRequest> all() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t count(std::string_view target) const {
    std::lock_guard lock(mutex_);
    return std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.target == target; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

TEST(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  RequestLog log;
  HttpsServer server({}, [&](const HttpRequest& request) {
    log.add(request);
    return HttpReply{201, {{"X-Reply", "yes"}}, "created"};
  });
  auto client = plainClient();
  // Large enough that some clients would first ask for "Expect: 100-continue".
  std::string body = pattern(kMiB + kMiB / 2);
  Request post{"POST", server.url("/api/v1/infrastructure/heartbeat"),
               {{"Content-Type", "application/json"}, {"Authorization", "Bearer token"}, {"X-Server-ID", "srv-1"}},
               body};
  auto response = client.send(base::Context::background(), post, 2 * kMiB);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(headerValue(response->headers, "x-reply"), "yes");
  EXPECT_EQ(response->body, "created");

  auto get = client.send(base::Context::background(), Request{"GET", server.url("/manifest"), {}, {}}, kMiB);
  ASSERT_TRUE(get.has_value()) << get.error().message();

  auto seen = log.all();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/infrastructure/heartbeat");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer token");
  EXPECT_EQ(seen[0].header("X-Server-ID"), "srv-1");
  EXPECT_EQ(seen[0].header("Expect"), "");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("Accept"), "") << request.method;
    if (request.method == "GET") {
      EXPECT_EQ(request.header("Content-Type"), "");
    }
  }
  // A client serves one operation: nothing is kept alive between requests.
  EXPECT_EQ(server.connectionCount(), 2u);
  for (const auto& request : seen) EXPECT_EQ(request.header("Connection"), "close");
}

TEST(HttpClientTest, ReadsBodyUpToLimitWithoutError) {
  HttpsServer server({}, [](const HttpRequest& request) {
    return HttpReply{200, {}, pattern(std::stoul(request.target.substr(1)))};
  });
  auto client = plainClient();
  struct Case {
    size_t bodySize;
    size_t limit;
    size_t expected;
  };
  const Case cases[] = {
      {3 * kMiB, 2 * kMiB, 2 * kMiB},
      {2 * kMiB, 2 * kMiB, 2 * kMiB},
      {10, 2 * kMiB, 10},
      {0, 2 * kMiB, 0},
  };
  for (const auto& c : cases) {
    auto response = client.send(base::Context::background(),
                                Request{"GET", server.url("/" + std::to_string(c.bodySize)), {}, {}}, c.limit);
    ASSERT_TRUE(response.has_value()) << c.bodySize << ": " << response.error().message();
    EXPECT_EQ(response->body, pattern(c.expected)) << c.bodySize;
  }
}

TEST(HttpClientTest, StreamsBodyToSinkAndReturnsItsErrorsUnchanged) {
  const std::string body = pattern(5 * kMiB);
  HttpsServer server({}, [&](const HttpRequest& request) {
    return HttpReply{request.target == "/missing" ? 404 : 200, {}, body};
  });
  auto client = plainClient();
  auto ctx = base::Context::background();

  std::string received;
  size_t chunks = 0;
  auto collect = [&](std::string_view chunk) -> base::Status {
    received.append(chunk);
    ++chunks;
    return {};
  };
  auto status = client.stream(ctx, Request{"GET", server.url("/object"), {}, {}}, collect);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(received, body);
  EXPECT_GT(chunks, 1u);

  auto refuseAfterFirst = [](std::string_view) -> base::Status {
    return base::fail(base::Error("projected storage object exceeds the 8 GiB limit"));
  };
  status = client.stream(ctx, Request{"GET", server.url("/object"), {}, {}}, refuseAfterFirst);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "projected storage object exceeds the 8 GiB limit");

  bool sinkCalled = false;
  auto expectOk = [](const ResponseHead& head) -> base::Status {
    if (head.status != 200) return base::failf("download returned {}", head.status);
    return {};
  };
  status = client.stream(
      ctx, Request{"GET", server.url("/missing"), {}, {}},
      [&](std::string_view) -> base::Status {
        sinkCalled = true;
        return {};
      },
      expectOk);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "download returned 404");
  EXPECT_FALSE(sinkCalled);
}

TEST(HttpClientTest, TimeOutCoversBodyOfStalledResponse) {
  HttpsServer server({}, [](const HttpRequest&) {
    HttpReply reply{200, {}, pattern(kMiB)};
    reply.stallAfterBytes = 1000;
    return reply;
  });
  std::string url = server.url("/api/v1/infrastructure/heartbeat");

  auto byClient = plainClient({std::chrono::milliseconds(300), {}})
                      .send(base::Context::background(), Request{"POST", url, {}, "{}"}, 2 * kMiB);
  ASSERT_FALSE(byClient.has_value());
  EXPECT_EQ(byClient.error().message(), "Post " + base::quote(url) + ": context deadline exceeded");
  EXPECT_TRUE(base::isDeadlineExceeded(byClient.error()));

  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(300));
  std::string received;
  auto byContext = plainClient().stream(ctx, Request{"GET", url, {}, {}}, [&](std::string_view chunk) {
    received.append(chunk);
    return base::Status();
  });
  ASSERT_FALSE(byContext.has_value());
  EXPECT_TRUE(base::isDeadlineExceeded(byContext.error())) << byContext.error().message();
  EXPECT_EQ(received.size(), 1000u);
}

TEST(HttpClientTest, CancellationEndsRequestAtOnce) {
  HttpsServer server({}, [](const HttpRequest&) {
    HttpReply reply{200, {}, pattern(kMiB)};
    reply.stallAfterBytes = 10;
    return reply;
  });
  std::string url = server.url("/object");
  auto client = plainClient();  // its time-out only guards against a hang

  auto ctx = base::Context::withCancel(base::Context::background());
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->cancel();
  });
  auto response = client.send(ctx, Request{"GET", url, {}, {}}, kMiB);
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(base::isCancelled(response.error())) << response.error().message();
  EXPECT_EQ(response.error().message(), "Get " + base::quote(url) + ": context canceled");

  size_t connections = server.connectionCount();
  auto already = client.send(ctx, Request{"GET", url, {}, {}}, kMiB);
  ASSERT_FALSE(already.has_value());
  EXPECT_TRUE(base::isCancelled(already.error()));
  EXPECT_EQ(server.connectionCount(), connections);
}

class RedirectTest : public ::testing::Test {
 protected:
  RedirectTest()
      : server_({}, [this](const HttpRequest& request) {
          log_.add(request);
          return answer(request);
        }) {}

  HttpReply answer(const HttpRequest& request) {
    const std::map<std::string, HttpReply> redirects = {
        {"/found", {302, {{"Location", "/final"}}, "moved"}},
        {"/see-other", {303, {{"Location", "/final"}}, ""}},
        {"/moved", {301, {{"Location", "/final"}}, ""}},
        {"/temporary", {307, {{"Location", "/final"}}, ""}},
        {"/permanent", {308, {{"Location", "/final"}}, ""}},
        {"/dir/relative", {302, {{"Location", "final?q=1"}}, ""}},
        {"/loop", {302, {{"Location", "/loop"}}, ""}},
        {"/no-location", {302, {}, "stay"}},
        {"/to-localhost", {302, {{"Location", "http://localhost:" + std::to_string(server_.port()) + "/final"}}, ""}},
    };
    if (auto it = redirects.find(request.target); it != redirects.end()) return it->second;
    return HttpReply{200, {}, request.method + " " + request.body + " auth=" + request.header("Authorization")};
  }

  RequestLog log_;
  HttpsServer server_;
};

TEST_F(RedirectTest, FollowsWithGoMethodRules) {
  auto client = plainClient();
  struct Case {
    std::string method;
    std::string target;
    std::string finalTarget;
    std::string expectedBody;
  };
  const Case cases[] = {
      {"GET", "/found", "/final", "GET  auth=Bearer t"},
      {"POST", "/found", "/final", "GET  auth=Bearer t"},
      {"POST", "/see-other", "/final", "GET  auth=Bearer t"},
      {"POST", "/moved", "/final", "GET  auth=Bearer t"},
      {"POST", "/temporary", "/final", "POST data auth=Bearer t"},
      {"POST", "/permanent", "/final", "POST data auth=Bearer t"},
      {"GET", "/dir/relative", "/dir/final?q=1", "GET  auth=Bearer t"},
      // Another host: the credentials stay behind.
      {"GET", "/to-localhost", "/final", "GET  auth="},
  };
  for (const auto& c : cases) {
    Request request{c.method, server_.url(c.target), {{"Authorization", "Bearer t"}}, c.method == "POST" ? "data" : ""};
    auto response = client.send(base::Context::background(), request, kMiB);
    ASSERT_TRUE(response.has_value()) << c.method << " " << c.target << ": " << response.error().message();
    EXPECT_EQ(response->status, 200) << c.target;
    EXPECT_EQ(response->body, c.expectedBody) << c.method << " " << c.target;
    EXPECT_EQ(log_.all().back().target, c.finalTarget);
  }
}

TEST_F(RedirectTest, RedirectWithoutLocationIsTheResponse) {
  auto response = plainClient().send(base::Context::background(), Request{"GET", server_.url("/no-location")}, kMiB);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, "stay");
}

TEST_F(RedirectTest, StopsAfterTenRedirects) {
  auto response = plainClient().send(base::Context::background(), Request{"GET", server_.url("/loop")}, kMiB);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "Get " + base::quote(server_.url("/loop")) + ": stopped after 10 redirects");
  EXPECT_EQ(log_.count("/loop"), 11u);
}

TEST_F(RedirectTest, HookCanRefuseRedirect) {
  std::vector<std::pair<std::string, std::string>> asked;
  ClientOptions options{kSafetyTimeout, [&](const std::string& from, const std::string& to) -> base::Status {
                          asked.emplace_back(from, to);
                          return base::fail(base::Error("control update redirect left trusted transport"));
                        }};
  auto response =
      plainClient(options).send(base::Context::background(), Request{"GET", server_.url("/found")}, kMiB);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            "Get " + base::quote(server_.url("/final")) + ": control update redirect left trusted transport");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, server_.url("/found"));
  EXPECT_EQ(asked[0].second, server_.url("/final"));
  EXPECT_EQ(log_.count("/final"), 0u);
}

TEST(HttpClientErrors, TextThatWouldBreakTheRequestIsRefusedBeforeAnythingIsSent) {
  using namespace std::string_literals;
  RequestLog log;
  HttpsServer server({}, [&](const HttpRequest& request) {
    log.add(request);
    return HttpReply{200, {}, "ok"};
  });
  std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    Headers headers;
    std::string error;
  };
  const Case cases[] = {
      {server.url("/a"), {{"X-Token", "secret\r\nX-Injected: 1"}},
       "value of X-Token cannot be sent in a request header: it contains CR, LF or NUL"},
      {server.url("/b"), {{"X-Token", "secret\0tail"s}},
       "value of X-Token cannot be sent in a request header: it contains CR, LF or NUL"},
      // Cut at its NUL, this host would be the test server's name.
      {"http://localhost%00.elsewhere.example:" + port + "/c", {}, "request URL host contains a control character"},
      {"http://localhost%0a.elsewhere.example:" + port + "/d", {}, "request URL host contains a control character"},
      // Read by the URL parser as 127.0.0.1 and a path ".elsewhere...".
      {"http://127.0.0.1.elsewhere.example:" + port + "/e", {},
       "parse URL: text after the host is neither a port nor a path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = plainClient().send(base::Context::background(), Request{"GET", c.url, c.headers, {}}, kMiB);
    ASSERT_FALSE(response.has_value());
    const std::string& message = response.error().message();
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
  EXPECT_EQ(log.all().size(), 0u);
}

TEST(HttpClientErrors, NameMethodAndUrlButNeverAPassword) {
  // A port nobody listens on: bound, never listening.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin_port));

  auto response = plainClient().send(base::Context::background(),
                                     Request{"POST", "http://agent:secret@127.0.0.1:" + port + "/x", {}, "{}"}, kMiB);
  close(fd);
  ASSERT_FALSE(response.has_value());
  const std::string& message = response.error().message();
  EXPECT_TRUE(message.starts_with("Post \"http://agent:***@127.0.0.1:" + port + "/x\": ")) << message;
  EXPECT_EQ(message.find("secret"), std::string::npos) << message;
}

// Descriptors of the given kind without close-on-exec.
std::set<int> inheritableSockets(int domain) {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    int sockDomain = 0;
    socklen_t length = sizeof sockDomain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &sockDomain, &length) != 0 || sockDomain != domain) continue;
    if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

int peerPort(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
  return ntohs(peer.sin_port);
}

TEST(HttpClientDescriptors, AreCloseOnExec) {
  HttpsServer server({}, [](const HttpRequest&) { return HttpReply{200, {}, "ok"}; });
  std::set<int> unixBefore = inheritableSockets(AF_UNIX);
  auto client = plainClient();
  // Looked at while the connection is open: the client's end is the one
  // whose peer is the server.
  auto whileOpen = [&](const ResponseHead&) -> base::Status {
    for (int fd : inheritableSockets(AF_INET)) {
      if (peerPort(fd) == server.port()) return base::failf("client socket {} lacks close-on-exec", fd);
    }
    for (int fd : inheritableSockets(AF_UNIX)) {
      if (!unixBefore.contains(fd)) return base::failf("socket {} lacks close-on-exec", fd);
    }
    return {};
  };
  auto status = client.stream(
      base::Context::background(), Request{"GET", server.url("/")}, [](std::string_view) { return base::Status(); },
      whileOpen);
  ASSERT_TRUE(status.has_value()) << status.error().message();
}

}  // namespace
}  // namespace transport
