/*
 * Runs the two servers that storage tests talk to: a Manager answering from memory, and a gateway
 * with real files under a root. A test fills the Manager with setPool and setEndpoints; each
 * request then passes through handle, which records it, tries the overrides, checks the headers
 * and picks a route. Location replies carry a token minted under the same key the gateway is
 * started with, so a client can go from one to the other. One mutex guards the Manager's tables,
 * as requests may arrive while the test reads or changes them.
 */
#include "storage/testing/fake_manager.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/crypto.h"
#include "base/json_writer.h"
#include "base/timeutil.h"
#include "storage/storagecap.h"

namespace storage::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPoolsPrefix = "/api/v1/infrastructure/storage-pools/";

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets a path ending in "/" yield a final empty part, and an empty path one empty part,
  // so parts[0] exists for handle.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the "%"; with fewer it is copied as it stands. "a%20b" becomes "a
    // b".
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

testsupport::HttpReply jsonError(int status, std::string_view message) {
  return testsupport::HttpReply{status, {{"Content-Type", "application/json"}}, fmt::format("{{\"error\":\"{}\"}}\n", message), {}};
}

}  // namespace

fakeManager::fakeManager()
    : server_(std::make_unique<testsupport::HttpsServer>(
          testsupport::HttpsServerOptions{}, [this](const testsupport::HttpRequest& request) { return handle(request); })) {}

// Stops requests before the tables they read are destroyed.
fakeManager::~fakeManager() { server_->stop(); }

void fakeManager::setPool(const std::string& pool, std::vector<fakeObject> objects) {
  std::lock_guard lock(mutex_);
  pools_[pool] = std::move(objects);
}

void fakeManager::setEndpoints(std::vector<std::string> endpoints) {
  std::lock_guard lock(mutex_);
  endpoints_ = std::move(endpoints);
}

void fakeManager::overrideReply(const std::string& targetPrefix, testsupport::HttpReply reply) {
  std::lock_guard lock(mutex_);
  // The first matching prefix in order of adding wins, so a narrow one must be added before a
  // broad one.
  overrides_.emplace_back(targetPrefix, std::move(reply));
}

std::vector<std::string> fakeManager::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

bool fakeManager::requested(std::string_view targetPrefix) const {
  // Works on the copy targets() returns. Taking mutex_ here as well would deadlock, since
  // targets() locks it.
  for (const auto& target : targets()) {
    if (target.starts_with(targetPrefix)) return true;
  }
  return false;
}

managerAccess fakeManager::access() const {
  managerAccess access;
  access.baseURL = server_->url("");
  if (access.baseURL.ends_with('/')) access.baseURL.pop_back();
  access.headers = {{"Authorization", "Bearer test-token"}, {"X-Server-ID", "srv-1"}};
  access.managerClient = []() -> base::Result<transport::HttpClient> {
    auto built = transport::NewHTTPTransport(transport::TlsOptions{});
    if (!built) return base::fail(built.error());
    return transport::HttpClient(std::move(*built), transport::ClientOptions{.overallTimeout = 20s});
  };
  return access;
}

testsupport::HttpReply fakeManager::handle(const testsupport::HttpRequest& request) {
  // Held for the whole reply: manifest and location read the tables under this lock and must not
  // take it again.
  std::lock_guard lock(mutex_);
  // Recorded before the other checks, so overridden and refused requests count as seen too.
  targets_.push_back(request.target);
  for (const auto& [prefix, reply] : overrides_) {
    if (request.target.starts_with(prefix)) return reply;
  }
  if (request.header("Authorization") != "Bearer test-token" || request.header("X-Server-ID") != "srv-1") {
    return jsonError(401, "unauthorized");
  }
  if (!request.target.starts_with(kPoolsPrefix)) return jsonError(404, "not found");
  // Splits before unescaping, so an escaped slash in an ID stays in its part:
  // "p/objects/a%2Fb/content" gives four parts and the object "a/b".
  auto parts = splitPath(std::string_view(request.target).substr(kPoolsPrefix.size()));
  std::string pool = unescape(parts[0]);
  if (parts.size() == 2 && (parts[1] == "manifest" || parts[1] == "replica-manifest")) return manifest(pool);
  if (parts.size() != 4) return jsonError(404, "not found");
  std::string object = unescape(parts[2]);
  if (parts[1] == "objects" && parts[3] == "location") return location(pool, object);
  if ((parts[1] == "objects" || parts[1] == "replica-objects") && parts[3] == "content") {
    auto found = pools_.find(pool);
    if (found != pools_.end()) {
      for (const auto& item : found->second) {
        if (item.id == object) return testsupport::HttpReply{200, {}, item.content, {}};
      }
    }
    return jsonError(404, "storage object was not found");
  }
  return jsonError(404, "not found");
}

testsupport::HttpReply fakeManager::manifest(const std::string& pool) const {
  auto found = pools_.find(pool);
  if (found == pools_.end()) return jsonError(404, "storage pool was not found");
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.field("pool_id", pool);
  w.field("generated_at", base::parseRFC3339(generatedAt()).value());
  w.key("objects");
  w.beginArray();
  for (const auto& item : found->second) {
    w.beginObject();
    w.field("id", item.id);
    w.field("name", item.name);
    w.field("kind", "file");
    // A set digest or size lets the manifest disagree with the content, which the content routes
    // serve unchanged.
    w.field("digest", item.digest.value_or("sha256:" + sha256Of(item.content)));
    w.field("size_bytes", item.size.value_or(static_cast<int64_t>(item.content.size())));
    w.field("content_type", "application/octet-stream");
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return testsupport::HttpReply{200, {{"Content-Type", "application/json"}}, out, {}};
}

testsupport::HttpReply fakeManager::location(const std::string& pool, const std::string& object) const {
  if (endpoints_.empty()) return jsonError(404, "no storage node holds the object");
  auto token = storagecap::Mint(kTestGatewayKey, "GET", pool, object, "", base::Time::nowUTC().add(5min)).value();
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.field("object_id", object);
  w.field("pool_id", pool);
  w.field("server_id", "srv-2");
  w.key("endpoints");
  w.beginArray();
  for (const auto& endpoint : endpoints_) w.string(endpoint + "/v1/storage/" + pool + "/object/" + object);
  w.endArray();
  w.field("token", token);
  // A second clock reading, so it can be a little later than the expiry inside the token.
  w.field("expires_at", base::Time::nowUTC().add(5min));
  w.field("proxy_url", "");
  w.endObject();
  return testsupport::HttpReply{200, {{"Content-Type", "application/json"}}, out, {}};
}

testGateway::testGateway(const std::string& root) : root_(root) {
  // Port 0 lets the system pick a free port, which port() then reports for baseURL.
  gatewaySettings settings{.listen = "127.0.0.1:0", .key = std::string(kTestGatewayKey), .nodeRoot = root};
  server_ = gatewayServer::start(settings).value();
  port_ = server_->port();
}

void testGateway::put(const std::string& pool, const std::string& object, std::string_view content) const {
  std::filesystem::create_directories(root_ + "/" + pool + "/objects");
  testsupport::writeFile(root_ + "/" + pool + "/objects/" + object + ".blob", content, 0600);
}

std::string testGateway::baseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

base::ContextPtr testContext() { return base::Context::withTimeout(base::Context::background(), 120s); }

std::string patterned(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the low bits of such a generator repeat quickly. Seed 0 starts at
    // state 1, moves to 1103527590 and gives 198 as the first byte. Equal seeds give equal bytes.
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

std::string sha256Of(std::string_view data) { return base::crypto::hexEncode(base::crypto::sha256(data)); }

unsigned modeOf(const std::string& path) {
  struct stat info {};
  // A missing path also gives 0, the same as a mode with no bits set.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace storage::testing
