// A small HTTP proxy for tests of proxied clients: it answers CONNECT by
// opening a tunnel (or refusing with a chosen status) and forwards plain
// requests in absolute form, and records what each client asked for.
// Targets can be mapped to other addresses, so a client may name a host that
// only the proxy knows how to reach.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct ProxiedRequest {
  std::string method;              // "CONNECT", or the plain request's method
  std::string target;              // "host:port" for CONNECT, else the absolute URL
  std::string proxyAuthorization;  // the Proxy-Authorization header; empty when absent
};

struct ConnectProxyOptions {
  std::string listenAddress = "127.0.0.1";
  // Non-zero: every request is refused with this status (407 asks for credentials).
  int refuseWith = 0;
  // "host:port" as the client names it -> "address:port" to connect to.
  std::map<std::string, std::string> routes;
};

class ConnectProxy {
 public:
  // Listens at once (port chosen by the system); throws when it cannot.
  explicit ConnectProxy(ConnectProxyOptions options = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const;
  // "http://[user:password@]address:port"
  std::string url(const std::string& userInfo = {}) const;
  std::vector<ProxiedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
