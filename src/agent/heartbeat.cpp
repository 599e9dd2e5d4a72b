/*
 * Builds the liveness report as JSON and sends it to the Manager in one POST. The caller supplies
 * state, facts and telemetry; heartbeatBody turns them into text, and heartbeat adds headers and a
 * client, then sorts the answer. A failure before any answer gives status 0 with an error, while
 * an answer with the wrong status gives both that status and an error.
 */
#include "agent/heartbeat.h"

#include "agent/manager_client.h"
#include "base/json.h"
#include "domain/endpoints.h"

namespace agent {

std::string heartbeatBody(const agentState& state, const serverFacts& facts, const ServerTelemetry& telemetry) {
  // Keys in ascending order; addresses always present.
  std::string out;
  base::json::Writer w(out);
  w.beginObject();
  w.field("addresses", facts.addresses);
  w.field("agent_version", kAgentVersion);
  w.field("capabilities", facts.capabilities);
  w.key("capacity");
  w.beginObject();
  w.field("cpu_cores", facts.cpuCores);
  w.field("memory_bytes", facts.memoryBytes);
  w.field("disk_bytes", facts.diskBytes);
  w.endObject();
  w.field("labels", facts.labels);
  w.field("runtime", facts.runtime);
  w.field("server_id", state.server_id);
  w.key("telemetry");
  writeServerTelemetry(w, telemetry);
  w.endObject();
  return out;
}

heartbeatOutcome heartbeat(const base::ContextPtr& ctx, const config& cfg, const agentState& state,
                           const serverFacts& facts, const ServerTelemetry& telemetry) {
  // Built before the client and the post, so credentials that cannot go in a header end the call
  // with nothing sent.
  auto headers = managerHeaders(state);
  if (!headers) return {0, headers.error()};
  auto client = httpClient(cfg.RequireMTLS, cfg, state);
  if (!client) return {0, client.error()};
  auto posted = postJSON(ctx, *client, cfg.Manager + std::string(domain::kHeartbeatPath),
                         heartbeatBody(state, facts, telemetry), *headers);
  if (!posted) return {0, posted.error()};
  if (posted->status != domain::kHeartbeatSuccessStatus) {
    return {posted->status, managerStatusError(posted->status, posted->body)};
  }
  return {posted->status, std::nullopt};
}

}  // namespace agent
