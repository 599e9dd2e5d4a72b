// The client through nginx as a TLS terminator that demands the device
// certificate, the way a Manager is often deployed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "support/https_server.h"
#include "support/testsupport.h"
#include "transport/http_client.h"
#include "transport/test_pki.h"

extern char** environ;

namespace transport {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

uint16_t freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

std::string nginxConfig(const std::string& dir, uint16_t port, uint16_t backendPort, std::string_view protocol) {
  return fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/client_body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1} ssl http2;
    ssl_certificate {0}/server.pem;
    ssl_certificate_key {0}/server.key;
    ssl_client_certificate {0}/ca.pem;
    ssl_verify_client on;
    ssl_protocols {3};
    location / {{
      proxy_pass http://127.0.0.1:{2};
      proxy_set_header X-Client-Verify $ssl_client_verify;
      proxy_set_header X-TLS-Protocol $ssl_protocol;
      proxy_set_header X-Frontend-Protocol $server_protocol;
    }}
  }}
}}
)",
                     dir, port, backendPort, protocol);
}

// nginx as a child process with everything of its own in a temporary directory.
class Nginx {
 public:
  Nginx(const testsupport::TempDir& dir, const std::string& config, uint16_t port) : dir_(dir) {
    std::string path = dir.file("nginx.conf");
    testsupport::writeFile(path, config);
    std::string prefix = dir.path() + "/";
    std::string errorLog = dir.file("error.log");
    std::vector<std::string> args = {kNginx, "-p", prefix, "-c", path, "-e", errorLog};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kNginx, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int attempt = 0; pid_ > 0 && attempt < 500; ++attempt) {
      if (accepts(port)) {
        ready_ = true;
        break;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~Nginx() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  bool ready() const { return ready_; }
  std::string errorLog() const {
    try {
      return testsupport::readFile(dir_.file("error.log"));
    } catch (const std::exception&) {
      return "(no error log)";
    }
  }

 private:
  const testsupport::TempDir& dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class NginxTerminatorTest : public ::testing::TestWithParam<std::string> {};

TEST_P(NginxTerminatorTest, PostPassesWithEd25519DeviceCertificate) {
  if (access(kNginx, X_OK) != 0) GTEST_SKIP() << kNginx << " is not installed";
  const std::string protocol = GetParam();

  testsupport::TempDir dir;
  auto ca = testing::mustCA("test manager CA");
  auto server = testing::mustIssue(ca, testing::serverCertOptions({"manager.test"}, {}));
  testsupport::writeFile(dir.file("ca.pem"), ca.certPem);
  testsupport::writeFile(dir.file("server.pem"), server.certPem);
  testsupport::writeFile(dir.file("server.key"), server.keyPem, 0600);
  auto device = testing::mustDeviceCertificate(ca);

  testsupport::HttpsServer backend({}, [](const testsupport::HttpRequest& request) {
    std::string seen = fmt::format("{} {} {} verify={} tls={} frontend={}", request.method, request.target,
                                   request.body, request.header("X-Client-Verify"), request.header("X-TLS-Protocol"),
                                   request.header("X-Frontend-Protocol"));
    return testsupport::HttpReply{200, {{"Content-Type", "text/plain"}}, seen};
  });
  uint16_t port = freeLoopbackPort();
  Nginx nginx(dir, nginxConfig(dir.path(), port, backend.port(), protocol), port);
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();

  std::string url = fmt::format("https://127.0.0.1:{}/api/v1/infrastructure/heartbeat", port);
  Request post{"POST", url, {{"Content-Type", "application/json"}}, R"({"status":"ready"})"};
  auto ctx = base::Context::background();

  auto withCertificate = NewHTTPClient(dir.file("ca.pem"), "manager.test", testing::loaderFor(device),
                                       std::chrono::seconds(10));
  ASSERT_TRUE(withCertificate.has_value());
  auto response = withCertificate->send(ctx, post, 1 << 20);
  ASSERT_TRUE(response.has_value()) << response.error().message() << "\n" << nginx.errorLog();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, fmt::format("POST /api/v1/infrastructure/heartbeat {} verify=SUCCESS tls={} "
                                        "frontend=HTTP/1.1",
                                        post.body, protocol));

  // Without the certificate nginx answers with its own status, or the
  // handshake already fails; the backend never sees the request.
  auto without = NewHTTPClient(dir.file("ca.pem"), "manager.test", {}, std::chrono::seconds(10));
  ASSERT_TRUE(without.has_value());
  auto refused = without->send(ctx, post, 1 << 20);
  if (refused) {
    EXPECT_EQ(refused->status, 400) << refused->body;
  }
}

INSTANTIATE_TEST_SUITE_P(MaximumVersion, NginxTerminatorTest, ::testing::Values("TLSv1.2", "TLSv1.3"),
                         [](const auto& info) { return info.param == "TLSv1.2" ? "Tls12" : "Tls13"; });

}  // namespace
}  // namespace transport
