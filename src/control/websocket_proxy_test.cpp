// The control websocket dialled through a CONNECT proxy. The Manager is
// named "manager.test", which only the proxy can reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/certs.h"
#include "control/endpoint.h"
#include "control/fake_manager.h"
#include "control/internal/websocket.h"
#include "support/connect_proxy.h"
#include "support/testsupport.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using testing::fakeManager;
using testing::fakeManagerOptions;
using testsupport::ConnectProxy;
using testsupport::ConnectProxyOptions;

transport::ProxySettings httpsProxy(const std::string& url) {
  return transport::ProxySettings::fromLookup([url](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HTTPS_PROXY") return url;
    return std::nullopt;
  });
}

class WebSocketProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = base::certs::createCA("control proxy test CA", 1h).value();
    base::certs::CertOptions server;
    server.commonName = "manager";
    server.dnsNames = {"manager.test"};
    server.lifetime = 1h;
    server.serverAuth = true;
    managerCert_ = base::certs::issue(ca_, server).value();
    caPath_ = dir_.file("ca.pem");
    testsupport::writeFile(caPath_, ca_.certPem);
  }

  internal::dialOptions optionsThrough(const std::string& proxyUrl) const {
    internal::dialOptions options;
    options.endpoint = controlEndpoint("https://manager.test").value();
    options.headers = {{"Authorization", "Bearer control-token"}, {"X-Server-ID", "srv-1"}};
    options.tls = transport::TlsPolicy::create(transport::TlsOptions{caPath_, "", {}}).value();
    options.readLimit = 1 << 20;
    options.dialLimit = 10s;
    options.proxies = httpsProxy(proxyUrl);
    return options;
  }

  testsupport::TempDir dir_;
  base::certs::KeyAndCert ca_;
  base::certs::KeyAndCert managerCert_;
  std::string caPath_;
};

TEST_F(WebSocketProxyTest, DialsThroughTunnelWithProxyCredentials) {
  fakeManager manager(fakeManagerOptions{managerCert_.certPem, managerCert_.keyPem});
  ConnectProxy proxy(ConnectProxyOptions{"127.0.0.1", 0, {{"manager.test:443", "127.0.0.1:" + std::to_string(manager.port())}}});

  auto socket = internal::WebSocket::dial(base::Context::background(), optionsThrough(proxy.url("agent:pr0xy-s3cret")));
  ASSERT_TRUE(socket.has_value()) << socket.error().message();
  auto connection = manager.nextConnection();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->request().host, "manager.test");
  EXPECT_EQ(connection->request().tlsServerName, "manager.test");
  EXPECT_EQ(connection->request().authorization, "Bearer control-token");
  ASSERT_TRUE((*socket)->write(base::Context::background(), "hello", 5s));
  EXPECT_EQ(connection->receive(), "hello");

  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "manager.test:443");
  EXPECT_EQ(seen[0].proxyAuthorization, "Basic YWdlbnQ6cHIweHktczNjcmV0");
}

TEST_F(WebSocketProxyTest, RefusedTunnelNamesProxyAndStatus) {
  ConnectProxy proxy(ConnectProxyOptions{"127.0.0.1", 407, {}});
  auto socket = internal::WebSocket::dial(base::Context::background(), optionsThrough(proxy.url("agent:pr0xy-s3cret")));
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().message(), "dial wss://manager.test/api/v1/infrastructure/connect: proxy 127.0.0.1:" +
                                          std::to_string(proxy.port()) +
                                          " refused the tunnel to manager.test:443: 407 Proxy Authentication Required");
}

}  // namespace
}  // namespace control
