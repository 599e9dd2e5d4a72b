/*
 * Answers the agent's enrollment and heartbeat calls and keeps a log of what arrived. The
 * constructor makes a CA, issues a server certificate from it and creates the HTTPS server, whose
 * callback passes requests to handle(). That method copies the request into a record, picks the
 * reply by target and logs the record last, so a request shows up in requests() only after its
 * hook has returned. mutex_ guards the log, the hooks and the enrollment counter, while the
 * heartbeat status is atomic and read without it.
 */
#include "fake_manager.h"

#include <stdexcept>

#include "base/crypto.h"
#include "base/json.h"
#include "identity/device.h"
#include "identity/enrollment.h"
#include "support/testsupport.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Rebuilds the signed claims from the request's keys.
identity::ServerEnrollmentClaims claimsFromBody(const boost::json::object& body) {
  identity::ServerEnrollmentClaims claims;
  (void)base::json::readString(body, "version", claims.version);
  (void)base::json::readString(body, "device_identity", claims.device_identity);
  (void)base::json::readString(body, "nonce", claims.nonce);
  (void)base::json::readTime(body, "issued_at", claims.issued_at);
  (void)base::json::readString(body, "pool_id", claims.pool_id);
  (void)base::json::readString(body, "hostname", claims.hostname);
  (void)base::json::readString(body, "os", claims.os);
  (void)base::json::readString(body, "arch", claims.arch);
  (void)base::json::readString(body, "agent_version", claims.agent_version);
  (void)base::json::readString(body, "runtime", claims.runtime);
  (void)base::json::readStringMap(body, "labels", claims.labels);
  (void)base::json::readStringMap(body, "capabilities", claims.capabilities);
  (void)base::json::readStringList(body, "addresses", claims.addresses);
  (void)base::json::readInt64(body, "cpu_cores", claims.cpu_cores);
  (void)base::json::readInt64(body, "memory_bytes", claims.memory_bytes);
  (void)base::json::readInt64(body, "disk_bytes", claims.disk_bytes);
  return claims;
}

// The claims are encoded again here, so the check passes only if encodeClaims yields the very
// bytes the sender signed.
bool signatureValid(const boost::json::object& body) {
  std::string publicKeyText, signatureText;
  (void)base::json::readString(body, "device_public_key", publicKeyText);
  (void)base::json::readString(body, "enrollment_signature", signatureText);
  auto publicKey = base::crypto::base64Decode(publicKeyText);
  auto signature = base::crypto::base64Decode(signatureText);
  if (!publicKey || !signature) return false;
  auto claims = claimsFromBody(body);
  // The signature alone proves only possession of the enclosed key; this ties that key to the
  // device the claims name.
  if (claims.device_identity != identity::DeviceIdentity(*publicKey)) return false;
  return base::crypto::ed25519::verify(*publicKey, identity::encodeClaims(claims), *signature);
}

}  // namespace

FakeManager::FakeManager(const std::string& caPath) {
  auto ca = base::certs::createCA("fake Manager CA", 1h);
  if (!ca) throw std::runtime_error(ca.error().message());
  ca_ = *ca;
  base::certs::CertOptions options;
  options.commonName = "fake Manager";
  // Clients connect by IP address, as url() gives it, so the certificate must list that address.
  options.ipAddresses = {"127.0.0.1"};
  options.lifetime = 1h;
  options.serverAuth = true;
  auto serverCert = base::certs::issue(ca_, options);
  if (!serverCert) throw std::runtime_error(serverCert.error().message());
  writeFile(caPath, ca_.certPem);
  HttpsServerOptions serverOptions;
  serverOptions.certPem = serverCert->certPem;
  serverOptions.keyPem = serverCert->keyPem;
  server_ = std::make_unique<HttpsServer>(serverOptions, [this](const HttpRequest& request) { return handle(request); });
}

// The mutex, log and hooks are declared after server_ and would be destroyed before it, so the
// server has to stop first while handle() may still use them.
FakeManager::~FakeManager() { server_->stop(); }

std::vector<RecordedRequest> FakeManager::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeManager::requestsTo(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  // requests() takes the lock and returns a copy; locking here as well would deadlock on the
  // non-recursive mutex.
  for (auto& request : requests()) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

void FakeManager::onEnroll(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  enrollHook_ = std::move(hook);
}

void FakeManager::onHeartbeat(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  heartbeatHook_ = std::move(hook);
}

HttpReply FakeManager::enroll(const HttpRequest& request, RecordedRequest& record) {
  auto body = base::json::parse(request.body);
  if (!body || !body->is_object()) return HttpReply{400, {}, R"({"error":"bad json"})"};
  // The result is only recorded: a bad signature still gets a 201.
  record.signatureValid = signatureValid(body->as_object());
  std::function<void()> hook;
  int number;
  {
    // The hook is copied under the lock but runs after its release, so it may itself call
    // requests() or onEnroll().
    std::lock_guard lock(mutex_);
    hook = enrollHook_;
    number = ++enrollments_;
  }
  if (hook) hook();
  std::string reply;
  base::json::Writer w(reply);
  w.beginObject();
  w.key("server");
  w.beginObject();
  w.field("id", "srv-1");
  w.endObject();
  // The second enrollment gets "token-2", while the server id stays "srv-1".
  w.field("connection_token", "token-" + std::to_string(number));
  w.endObject();
  return HttpReply{201, {{"Content-Type", "application/json"}}, reply};
}

HttpReply FakeManager::handle(const HttpRequest& request) {
  RecordedRequest record;
  record.path = request.target;
  record.body = request.body;
  record.authorization = request.header("Authorization");
  record.serverID = request.header("X-Server-ID");
  record.at = std::chrono::steady_clock::now();
  // Any other target keeps this 404 and is still logged.
  HttpReply reply{404, {}, "not found"};
  if (request.target == "/api/v1/infrastructure/enroll") {
    reply = enroll(request, record);
  } else if (request.target == "/api/v1/infrastructure/heartbeat") {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = heartbeatHook_;
    }
    if (hook) hook();
    // Read after the hook, so a hook can set the status of the very heartbeat that triggered it.
    int status = heartbeatStatus_;
    reply = HttpReply{status, {}, status == 200 ? "{}" : "{\"error\":\"no\"}"};
  }
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(record));
  return reply;
}

}  // namespace testsupport
