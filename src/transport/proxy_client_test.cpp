// The client through a real CONNECT proxy. The Manager is named
// "manager.test", which only the proxy knows how to reach: a request that
// passed by the proxy could not have connected at all.
#include <gtest/gtest.h>

#include <map>

#include "support/connect_proxy.h"
#include "support/https_server.h"
#include "support/testsupport.h"
#include "transport/http_client.h"
#include "transport/test_pki.h"

namespace transport {
namespace {

using testsupport::ConnectProxy;
using testsupport::ConnectProxyOptions;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpsServer;

constexpr auto kTimeout = std::chrono::seconds(20);
constexpr size_t kOneMiB = 1 << 20;
const std::string kCredentials = "agent:pr0xy-s3cret";
const std::string kExpectedAuthorization = "Basic YWdlbnQ6cHIweHktczNjcmV0";

HttpClient clientThrough(std::map<std::string, std::string> variables, TlsOptions tls = {}) {
  auto proxies = ProxySettings::fromLookup([variables](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  auto policy = TlsPolicy::create(std::move(tls));
  EXPECT_TRUE(policy.has_value()) << (policy ? "" : policy.error().message());
  return HttpClient(std::make_shared<HttpTransport>(*policy, std::move(proxies)), ClientOptions{kTimeout, {}});
}

HttpReply echo(const HttpRequest& request) {
  return HttpReply{200, {}, request.method + " " + request.target + " host=" + request.header("Host") +
                                " proxy-auth=" + request.header("Proxy-Authorization") + " " + request.body};
}

class ProxiedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::mustCA("proxied manager CA");
    caPath_ = dir_.file("ca.pem");
    testsupport::writeFile(caPath_, ca_.certPem);
  }

  testsupport::TempDir dir_;
  base::certs::KeyAndCert ca_;
  std::string caPath_;
};

TEST_F(ProxiedClientTest, HttpsGoesThroughTunnelWithProxyCredentialsAndDeviceCertificate) {
  auto cert = testing::mustIssue(ca_, testing::serverCertOptions({"manager.test"}, {}));
  HttpsServer manager({cert.certPem, cert.keyPem, ca_.certPem}, echo);
  ConnectProxy proxy(ConnectProxyOptions{"127.0.0.1", 0, {{"manager.test:443", "127.0.0.1:" + std::to_string(manager.port())}}});
  auto device = testing::mustDeviceCertificate(ca_);
  auto client = clientThrough({{"https_proxy", proxy.url(kCredentials)}},
                              TlsOptions{caPath_, "", testing::loaderFor(device)});

  auto response = client.send(base::Context::background(),
                              Request{"POST", "https://manager.test/api/v1/infrastructure/heartbeat", {}, "{}"}, kOneMiB);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  // The Manager sees an ordinary request: the proxy's credentials stay with the proxy.
  EXPECT_EQ(response->body, "POST /api/v1/infrastructure/heartbeat host=manager.test proxy-auth= {}");
  ASSERT_EQ(manager.clientPublicKeys().size(), 1u);
  EXPECT_EQ(testing::rawEd25519Key(manager.clientPublicKeys()[0]), device.publicKey);

  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "manager.test:443");
  EXPECT_EQ(seen[0].proxyAuthorization, kExpectedAuthorization);
}

TEST_F(ProxiedClientTest, PlainHttpGoesInAbsoluteFormAndStreams) {
  const std::string body(3 * kOneMiB, 'x');
  HttpsServer manager({}, [&](const HttpRequest& request) {
    if (request.target == "/artifact") return HttpReply{200, {}, body};
    return echo(request);
  });
  ConnectProxy proxy(ConnectProxyOptions{"127.0.0.1", 0, {{"manager.test:8080", "127.0.0.1:" + std::to_string(manager.port())}}});
  auto client = clientThrough({{"HTTP_PROXY", proxy.url(kCredentials)}, {"HTTPS_PROXY", "http://unused:1"}});

  auto response = client.send(base::Context::background(), Request{"GET", "http://manager.test:8080/x?y=1"}, kOneMiB);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->body, "GET /x?y=1 host=manager.test:8080 proxy-auth= ");

  size_t received = 0;
  auto streamed = client.stream(base::Context::background(), Request{"GET", "http://manager.test:8080/artifact"},
                                [&](std::string_view chunk) {
                                  received += chunk.size();
                                  return base::Status();
                                });
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
  EXPECT_EQ(received, body.size());

  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "http://manager.test:8080/x?y=1");
  EXPECT_EQ(seen[0].proxyAuthorization, kExpectedAuthorization);
}

TEST_F(ProxiedClientTest, RefusalNamesProxyAndStatusButNeverCredentials) {
  struct Case {
    int status;
    std::string reason;
  };
  for (const Case& c : {Case{407, "Proxy Authentication Required"}, Case{502, "Bad Gateway"}}) {
    ConnectProxy proxy(ConnectProxyOptions{"127.0.0.1", c.status, {}});
    auto client = clientThrough({{"HTTPS_PROXY", proxy.url(kCredentials)}});
    auto response = client.send(base::Context::background(), Request{"GET", "https://manager.test/x"}, kOneMiB);
    ASSERT_FALSE(response.has_value()) << c.status;
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
    EXPECT_EQ(response.error().message(), "Get \"https://manager.test/x\": proxy " + proxyAddress +
                                              " refused the tunnel to manager.test:443: " + std::to_string(c.status) +
                                              " " + c.reason);
    EXPECT_EQ(response.error().message().find("pr0xy-s3cret"), std::string::npos);
  }
}

TEST_F(ProxiedClientTest, LoopbackAndNoProxyHostsAreReachedDirectly) {
  HttpsServer manager({}, echo);
  ConnectProxy proxy;
  auto client = clientThrough({{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "manager.internal"}});
  const std::string port = std::to_string(manager.port());
  for (std::string url : {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/"}) {
    auto response = client.send(base::Context::background(), Request{"GET", url}, kOneMiB);
    ASSERT_TRUE(response.has_value()) << url << ": " << response.error().message();
  }
  // Not resolvable here: the error shows the client tried it directly.
  auto direct = client.send(base::Context::background(), Request{"GET", "http://manager.internal:" + port + "/"}, kOneMiB);
  ASSERT_FALSE(direct.has_value());
  EXPECT_NE(direct.error().message().find("resolve manager.internal"), std::string::npos) << direct.error().message();
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace transport
