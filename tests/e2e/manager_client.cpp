/*
 * Builds and sends the Manager requests of a simulated device. make() yields a key and identity,
 * enrollmentBody() signs claims with them, post() sends the body, and decodeEnrollment() turns the
 * answer into the values that credentials() puts into headers. Nothing is kept between calls, so a
 * test carries the device, client and enrolled values itself.
 */
#include "e2e/manager_client.h"

#include <stdexcept>

#include "base/context.h"
#include "base/json.h"
#include "identity/device.h"
#include "identity/enrollment.h"

namespace e2e {

testDevice testDevice::make() {
  auto key = identity::NewPrivateKey();
  auto pub = identity::PublicKey(*key);
  return testDevice{*key, pub->deviceIdentity};
}

std::string enrollmentBody(const testDevice& device, const enrollmentBodyOptions& options) {
  identity::ServerEnrollmentClaims claims;
  claims.version = identity::kServerEnrollmentVersion;
  claims.device_identity = device.deviceIdentity;
  // A nonce given by the caller is signed as it stands, so two bodies can carry the same one.
  claims.nonce = options.nonce.empty() ? *identity::NewNonce() : options.nonce;
  claims.issued_at = base::Time::nowUTC();
  claims.pool_id = options.pool;
  claims.hostname = "test-host";
  claims.os = "linux";
  claims.arch = "amd64";
  claims.agent_version = "0.2.13";
  claims.runtime = "none";
  claims.cpu_cores = 1;
  auto signature = identity::SignServer(device.privateKey, claims);
  if (!signature) throw std::runtime_error(signature.error().message());
  // The change comes after signing, so the body says "another-host" under a signature made over
  // "test-host".
  if (options.tamperAfterSigning) claims.hostname = "another-host";

  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  // Without a token the field is left out altogether, not sent as an empty string.
  if (!options.token.empty()) w.field("token", options.token);
  w.field("device_public_key", signature->publicKey);
  w.field("enrollment_signature", signature->signature);
  identity::writeClaimFields(w, claims);
  w.endObject();
  return out;
}

enrolled decodeEnrollment(const std::string& body) {
  enrolled result;
  auto value = base::json::parse(body);
  if (!value || !value->is_object()) return result;
  const auto& object = value->get_object();
  // The first test covers a failed read and the second an absent object, so the id is read only
  // when there is a server object.
  if (auto server = base::json::readObject(object, "server"); server && *server) {
    (void)base::json::readString(**server, "id", result.serverId);
  }
  (void)base::json::readString(object, "connection_token", result.token);
  (void)base::json::readString(object, "device_certificate", result.certificate);
  return result;
}

transport::HttpClient managerClient(const std::string& caPath, transport::ClientCertificateLoader loader) {
  auto client = transport::NewHTTPClient(caPath, "", std::move(loader), std::chrono::seconds(20));
  if (!client) throw std::runtime_error(client.error().message());
  return std::move(*client);
}

transport::Response post(const transport::HttpClient& client, const std::string& url, std::string body,
                         transport::Headers headers) {
  headers.push_back({"Content-Type", "application/json"});
  transport::Request request{"POST", url, std::move(headers), std::move(body)};
  auto reply = client.send(base::Context::background(), request, 8 << 20);
  // Throws because the return type has no room for an error; tryGet() is for tests that expect
  // one.
  if (!reply) throw std::runtime_error(reply.error().message());
  return *reply;
}

base::Result<transport::Response> tryGet(const transport::HttpClient& client, const std::string& url,
                                         transport::Headers headers) {
  transport::Request request{"GET", url, std::move(headers), {}};
  return client.send(base::Context::background(), request, 8 << 20);
}

// Token "t1" and server id "s1" give "Authorization: Bearer t1" and "X-Server-ID: s1".
transport::Headers credentials(const enrolled& server) {
  return {{"Authorization", "Bearer " + server.token}, {"X-Server-ID", server.serverId}};
}

}  // namespace e2e
