/*
 * Turns a request body into an enrollmentRequest. The JSON is parsed and must be an object, then a
 * reader per key fills its own field, and the first failure is returned with the decoding context
 * added. Signature, clock and pool are not judged here.
 */
#include "dev-manager/enrollment_request.h"

#include <initializer_list>

#include "base/json.h"

namespace devmanager {
namespace {

// Wraps each cause in the same prefix, so a caller can tell a decoding failure from a later
// refusal.
base::Error invalid(base::Error cause) { return base::Error::wrap("decode enrollment request", std::move(cause)); }

}  // namespace

base::Result<enrollmentRequest> decodeEnrollmentRequest(std::string_view body) {
  auto value = base::json::parse(body);
  if (!value) return base::fail(invalid(value.error()));
  if (!value->is_object()) return base::fail(invalid(base::Error("the body is not a JSON object")));
  const auto& object = value->get_object();

  enrollmentRequest request;
  auto& claims = request.claims;
  namespace json = base::json;
  // The list is built first, so all the readers run before a status is looked at; with several bad
  // keys the earliest in this order is reported. An absent key is no error and leaves its field as
  // it was: {"cpu_cores":"four"} fails on cpu_cores, not on the missing token.
  for (auto status : {
           json::readString(object, "token", request.token),
           json::readString(object, "device_public_key", request.devicePublicKey),
           json::readString(object, "enrollment_signature", request.enrollmentSignature),
           json::readString(object, "version", claims.version),
           json::readString(object, "device_identity", claims.device_identity),
           json::readString(object, "nonce", claims.nonce),
           json::readTime(object, "issued_at", claims.issued_at),
           json::readString(object, "pool_id", claims.pool_id),
           json::readString(object, "hostname", claims.hostname),
           json::readString(object, "os", claims.os),
           json::readString(object, "arch", claims.arch),
           json::readString(object, "agent_version", claims.agent_version),
           json::readString(object, "runtime", claims.runtime),
           json::readStringMap(object, "labels", claims.labels),
           json::readStringMap(object, "capabilities", claims.capabilities),
           json::readStringList(object, "addresses", claims.addresses),
           json::readInt64(object, "cpu_cores", claims.cpu_cores),
           json::readInt64(object, "memory_bytes", claims.memory_bytes),
           json::readInt64(object, "disk_bytes", claims.disk_bytes),
       }) {
    if (!status) return base::fail(invalid(status.error()));
  }
  return request;
}

}  // namespace devmanager
