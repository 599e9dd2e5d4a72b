/*
 * Builds the HTTP client and the headers for requests to the Manager and posts JSON with them. A
 * caller takes its headers from managerHeaders and a client from httpClient, hands both to
 * postJSON and judges the returned status itself, turning a refused one into an error with
 * managerStatusError. Nothing is kept between calls.
 */
#include "agent/manager_client.h"

#include "base/header_value.h"
#include "base/strings.h"
#include "domain/endpoints.h"
#include "identity/device.h"

namespace agent {

using namespace std::chrono_literals;

base::Result<transport::HttpClient> httpClient(bool useClientCertificate, const config& cfg, const agentState& state) {
  transport::ClientCertificateLoader loader;
  if (useClientCertificate) {
    // The pair is turned into a TLS certificate when the transport calls the loader, so a bad pair
    // shows up there. Without a client certificate the loader stays empty.
    loader = [certificate = state.device_certificate, key = state.device_private_key] {
      return identity::DeviceTLSCertificate(certificate, key);
    };
  }
  return transport::NewHTTPClient(cfg.TLSCA, cfg.TLSServerName, loader, 20s);
}

base::Result<postResult> postJSON(const base::ContextPtr& ctx, const transport::HttpClient& client, const std::string& url,
                                  std::string body, const headerList& extraHeaders) {
  transport::Request request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  request.headers.push_back({"Content-Type", std::string(domain::kJSONContentType)});
  for (const auto& [name, value] : extraHeaders) request.headers.push_back({name, value});
  auto response = client.send(ctx, request, kManagerBodyLimit);
  if (!response) return base::fail(response.error());
  return postResult{response->status, std::move(response->body)};
}

base::Result<headerList> managerHeaders(const agentState& state) {
  if (auto checked = base::checkHeaderValue("connection token", state.connection_token); !checked) {
    return base::fail(checked.error());
  }
  if (auto checked = base::checkHeaderValue("server id", state.server_id); !checked) return base::fail(checked.error());
  return headerList{
      {std::string(domain::kAuthorizationHeader), std::string(domain::kBearerPrefix) + state.connection_token},
      {std::string(domain::kServerIDHeader), state.server_id},
  };
}

base::Error managerStatusError(int status, std::string_view body) {
  // Status 500 with the body "  try later \n" gives "Manager returned status 500: try later"; an
  // empty body leaves the text ending in a colon and a space.
  return base::errorf("Manager returned status {}: {}", status, base::trimSpace(body));
}

}  // namespace agent
