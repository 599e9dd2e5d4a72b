// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for tests
// that need a real peer: plain or TLS, optionally demanding a client
// certificate, with replies from a handler and a way to stall mid-body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;
  HttpFields headers;
  std::string body;
  // DER SubjectPublicKeyInfo of the verified client certificate; empty
  // when the client presented none.
  std::string clientPublicKey;
  // The server name (SNI) the TLS client asked for; empty without one.
  std::string tlsServerName;

  // The first value under the name, regardless of case; empty when absent.
  std::string header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  HttpFields headers;
  std::string body;
  // Send the headers (announcing the whole body) and this many body bytes,
  // then hang until the server stops: a server that stalls mid-body.
  std::optional<size_t> stallAfterBytes;
};

struct HttpsServerOptions {
  // Both set: TLS with this certificate chain and key; both empty: plain HTTP.
  std::string certPem;
  std::string keyPem;
  // Set: every client must present a certificate signed by this CA.
  std::string clientCaPem;
  // An OpenSSL version constant (TLS1_2_VERSION, ...); 0: the library's highest.
  int maxTlsVersion = 0;
};

class HttpsServer {
 public:
  // Called on the server's one thread, one request at a time.
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Listens at once; throws std::runtime_error when it cannot.
  HttpsServer(HttpsServerOptions options, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Closes every connection (stalled ones too) and joins the thread.
  void stop();

  uint16_t port() const;
  // "https://127.0.0.1:<port>" (or "http://") followed by the path.
  std::string url(std::string_view path = "/") const;

  // Public keys (DER SubjectPublicKeyInfo) of the verified client
  // certificates, one per handshake that presented one.
  std::vector<std::string> clientPublicKeys() const;
  // Connections accepted so far.
  size_t connectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
