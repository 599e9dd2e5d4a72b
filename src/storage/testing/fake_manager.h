// Shared by the transfer, replica and projection tests: a Manager on
// 127.0.0.1 (plain HTTP) serving pool manifests, object contents and
// locations, and a real gateway holding some of the objects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "storage/gateway.h"
#include "storage/transfer.h"
#include "support/https_server.h"
#include "support/testsupport.h"

namespace storage::testing {

inline constexpr std::string_view kTestGatewayKey = "transfer-test-gateway-key";

struct fakeObject {
  std::string id;
  std::string name;
  std::string content;
  std::optional<std::string> digest;  // none: "sha256:" + the content's
  std::optional<int64_t> size;        // none: the content's
};

class fakeManager {
 public:
  fakeManager();
  ~fakeManager();

  // The pool's objects, served by the manifest and both content routes.
  void setPool(const std::string& pool, std::vector<fakeObject> objects);
  // Gateway base URLs the location names, each followed by
  // "/v1/storage/<pool>/object/<object>"; empty: the location answers 404.
  void setEndpoints(std::vector<std::string> endpoints);
  // Replaces the reply to any request whose target starts with the prefix.
  void overrideReply(const std::string& targetPrefix, testsupport::HttpReply reply);
  // Request targets seen so far, in order.
  std::vector<std::string> targets() const;
  bool requested(std::string_view targetPrefix) const;

  managerAccess access() const;
  std::string url(std::string_view path) const { return server_->url(path); }
  void stop() { server_->stop(); }

  static std::string generatedAt() { return "2026-01-02T03:04:05.5Z"; }

 private:
  testsupport::HttpReply handle(const testsupport::HttpRequest& request);
  testsupport::HttpReply manifest(const std::string& pool) const;
  testsupport::HttpReply location(const std::string& pool, const std::string& object) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<fakeObject>> pools_;
  std::vector<std::string> endpoints_;
  std::vector<std::pair<std::string, testsupport::HttpReply>> overrides_;
  std::vector<std::string> targets_;
  std::unique_ptr<testsupport::HttpsServer> server_;
};

// A real gateway with its own node root.
class testGateway {
 public:
  explicit testGateway(const std::string& root);
  void put(const std::string& pool, const std::string& object, std::string_view content) const;
  // What the Manager names as an endpoint: "http://127.0.0.1:<port>".
  std::string baseURL() const;
  void stop() { server_.reset(); }

 private:
  std::string root_;
  std::unique_ptr<gatewayServer> server_;
  uint16_t port_ = 0;
};

base::ContextPtr testContext();
// Bytes that differ from one position to the next.
std::string patterned(size_t size, unsigned seed);
std::string sha256Of(std::string_view data);
// The mode bits of a path, not following a final link.
unsigned modeOf(const std::string& path);

}  // namespace storage::testing
