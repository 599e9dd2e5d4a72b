/*
 * Turns agentState into indented JSON and back, and moves it between memory and one file.
 * saveState encodes the state and hands the text to an atomic write; loadState reads the file and
 * passes it through decodeState, so encoder and decoder must agree on the key names.
 * certificateNeedsRenewal touches no file and works only on the values it is given.
 */
#include "agent/state.h"

#include "base/fsx.h"
#include "base/json.h"

namespace agent {

std::string encodeState(const agentState& state) {
  std::string out;
  base::json::Writer w(out, base::json::Style::Indented);
  w.beginObject();
  w.field("device_identity", state.device_identity);
  w.field("device_private_key", state.device_private_key);
  w.field("server_id", state.server_id);
  w.field("connection_token", state.connection_token);
  w.field("manager", state.manager);
  w.field("pool_id", state.pool_id);
  // Left out when empty, and decoding a file without the key gives an empty string again.
  if (!state.device_certificate.empty()) w.field("device_certificate", state.device_certificate);
  // Written even for a zero time, unlike the certificate above.
  w.key("device_certificate_expires_at");
  w.time(state.device_certificate_expires_at);
  w.endObject();
  return out;
}

// The work sits in an inner lambda so that its several failure exits meet in one place, where the
// same prefix is put before the error.
base::Result<agentState> decodeState(std::string_view text) {
  auto decoded = [&]() -> base::Result<agentState> {
    auto value = base::json::parse(text);
    if (!value) return base::fail(value.error());
    auto object = base::json::asObject(*value, "server agent state");
    if (!object) return base::fail(object.error());
    agentState state;
    const boost::json::object& o = **object;
    // The braced list runs all the readers, in order, before the loop looks at the first status.
    // The error returned is therefore the first failing one in list order, and the partly filled
    // state is dropped.
    for (auto status : {
             base::json::readString(o, "device_identity", state.device_identity),
             base::json::readString(o, "device_private_key", state.device_private_key),
             base::json::readString(o, "server_id", state.server_id),
             base::json::readString(o, "connection_token", state.connection_token),
             base::json::readString(o, "manager", state.manager),
             base::json::readString(o, "pool_id", state.pool_id),
             base::json::readString(o, "device_certificate", state.device_certificate),
             base::json::readTime(o, "device_certificate_expires_at", state.device_certificate_expires_at),
         }) {
      if (!status) return base::fail(status.error());
    }
    return state;
  }();
  if (!decoded) return base::fail(base::Error::wrap("decode server agent state", decoded.error()));
  return decoded;
}

base::Result<agentState> loadState(const std::string& path) {
  auto content = base::fsx::readFile(path);
  if (!content) {
    // Only a file that is not there counts as a fresh start. Other read errors go back to the
    // caller, who could otherwise take an unreadable state for a new agent.
    if (base::isNotFound(content.error())) return agentState{};
    return base::fail(content.error());
  }
  return decodeState(*content);
}

base::Status saveState(const std::string& path, const agentState& state) {
  base::fsx::AtomicWriteOptions options;
  options.tempPrefix = kStateTempPrefix;
  options.removeLeftoverTemps = true;
  return base::fsx::writeFileAtomic(path, encodeState(state), options);
}

bool certificateNeedsRenewal(bool requireMTLS, const base::Time& now, const agentState& state) {
  using namespace std::chrono_literals;
  if (!requireMTLS) return false;
  if (state.device_certificate.empty()) return true;
  if (state.device_certificate_expires_at.isZero()) return true;
  // An expiry exactly six hours away already renews: with now at 1700000000 the limit is
  // 1700021600, so that second gives true and 1700021601 gives false.
  return !state.device_certificate_expires_at.after(now.utc().add(6h));
}

}  // namespace agent
