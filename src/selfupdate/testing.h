// Test helpers for the self-update tests: a signing key the agent can be
// told to trust, and an HTTPS artifact server on 127.0.0.1 with a fresh CA.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/certs.h"
#include "base/crypto.h"
#include "support/https_server.h"
#include "support/testsupport.h"

namespace selfupdate::testing {

// Gives the 32 raw digest bytes, not text. They can include NUL, so the length is passed along
// instead of being found from the data. The same digest through sha256Hex is 64 characters long.
inline std::string sha256Bytes(std::string_view content) {
  auto sum = base::crypto::sha256(content);
  return std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
}

inline std::string sha256Hex(std::string_view content) { return base::crypto::hexEncode(sha256Bytes(content)); }

// One private key feeds both methods, so text signed by signBase64 can be checked with the
// trustKey of the same object, whatever key id is put in front.
struct SigningKey {
  std::string privateKey;  // 64 bytes: seed and public key

  static SigningKey generate() {
    // A failed EXPECT records the failure and carries on, so value_or supplies an empty string
    // where reading the missing value would be undefined.
    auto key = base::crypto::ed25519::generate();
    EXPECT_TRUE(key.has_value());
    return SigningKey{key.value_or(std::string())};
  }

  // The configured form: "key-id=base64-public-key".
  std::string trustKey(std::string_view keyID) const {
    auto publicKey = base::crypto::ed25519::publicKeyFromPrivate(privateKey);
    EXPECT_TRUE(publicKey.has_value());
    return std::string(keyID) + "=" + base::crypto::base64Encode(publicKey.value_or(std::string()));
  }

  // Signs the message as given, without hashing it first. A caller that wants a signature over a
  // digest passes the digest bytes.
  std::string signBase64(std::string_view message) const {
    auto signature = base::crypto::ed25519::sign(privateKey, message);
    EXPECT_TRUE(signature.has_value());
    return base::crypto::base64Encode(signature.value_or(std::string()));
  }
};

// Serves fixed replies by request target and counts the requests. Its CA
// certificate is written to `caPath`.
class ArtifactServer {
 public:
  explicit ArtifactServer(std::string caPath, std::vector<std::string> dnsNames = {},
                          std::vector<std::string> ipAddresses = {"127.0.0.1"})
      : caPath_(std::move(caPath)) {
    auto ca = base::certs::createCA("artifact test CA", std::chrono::hours(1));
    EXPECT_TRUE(ca.has_value());
    base::certs::CertOptions options;
    options.commonName = "artifact server";
    options.dnsNames = std::move(dnsNames);
    options.ipAddresses = std::move(ipAddresses);
    options.lifetime = std::chrono::hours(1);
    options.serverAuth = true;
    auto cert = base::certs::issue(*ca, options);
    EXPECT_TRUE(cert.has_value());
    testsupport::writeFile(caPath_, ca->certPem);
    // The handler keeps a pointer to this object, which therefore must not move; the mutex and
    // atomic members already rule out copying and moving.
    server_ = std::make_unique<testsupport::HttpsServer>(
        testsupport::HttpsServerOptions{cert->certPem, cert->keyPem, "", 0},
        [this](const testsupport::HttpRequest& request) { return answer(request); });
  }

  const std::string& caPath() const { return caPath_; }
  std::string url(std::string_view path) const { return server_->url(path); }
  size_t requests() const { return requests_; }

  // Takes the lock because the server may be answering already. A second call for the same path
  // replaces the first reply.
  void serve(const std::string& path, testsupport::HttpReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  void serveBody(const std::string& path, std::string body) {
    testsupport::HttpReply reply;
    reply.body = std::move(body);
    serve(path, std::move(reply));
  }
  void redirect(const std::string& path, std::string location, int status = 302) {
    testsupport::HttpReply reply;
    reply.status = status;
    reply.headers = {{"Location", std::move(location)}};
    serve(path, std::move(reply));
  }

 private:
  testsupport::HttpReply answer(const testsupport::HttpRequest& request) {
    // Counted before the lookup, so a request that ends in 404 counts too.
    ++requests_;
    std::lock_guard lock(mutex_);
    auto found = replies_.find(request.target);
    if (found != replies_.end()) return found->second;
    testsupport::HttpReply missing;
    missing.status = 404;
    return missing;
  }

  std::string caPath_;
  // Atomic because requests() reads it without taking the mutex.
  std::atomic<size_t> requests_{0};
  std::mutex mutex_;
  std::map<std::string, testsupport::HttpReply> replies_;
  // Declared last so that it is destroyed first, while the map and mutex its handler uses still
  // exist.
  std::unique_ptr<testsupport::HttpsServer> server_;
};

}  // namespace selfupdate::testing
