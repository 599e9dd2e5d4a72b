// Requests to the dev Manager as a device would make them, for tests that
// send what the agent never would.
#pragma once

#include <string>

#include "transport/http_client.h"
#include "transport/tls_policy.h"

namespace e2e {

struct testDevice {
  std::string privateKey;  // standard base64, as in the agent state
  std::string deviceIdentity;

  static testDevice make();
};

struct enrollmentBodyOptions {
  std::string pool = "p1";
  std::string token;
  std::string nonce;               // empty: a fresh one
  bool tamperAfterSigning = false;  // change the host name once signed
};

// The enrollment request body, signed by the device.
std::string enrollmentBody(const testDevice& device, const enrollmentBodyOptions& options = {});

struct enrolled {
  std::string serverId;
  std::string token;
  std::string certificate;
};
// Decodes a 201 enrollment answer; empty fields when it is none.
enrolled decodeEnrollment(const std::string& body);

// A client trusting the dev Manager's CA, presenting the certificate the
// loader gives (none without one).
transport::HttpClient managerClient(const std::string& caPath, transport::ClientCertificateLoader loader = nullptr);

transport::Response post(const transport::HttpClient& client, const std::string& url, std::string body,
                         transport::Headers headers = {});
// A transport failure as an error instead of a response.
base::Result<transport::Response> tryGet(const transport::HttpClient& client, const std::string& url,
                                         transport::Headers headers = {});

transport::Headers credentials(const enrolled& server);

}  // namespace e2e
