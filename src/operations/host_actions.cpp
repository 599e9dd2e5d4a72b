/*
 * Reports on the host and changes its power state by running system programs. An inspection picks
 * a table of named commands, has inspectCommands run them, hides the WireGuard keys and only then
 * encodes the result. A power change picks one command, runs it and reports which program took it.
 */
#include "operations/host_actions.h"

#include <vector>

#include "base/json_writer.h"
#include "operations/commands.h"
#include "operations/wireguard_dump.h"

namespace operations {
namespace {

// Its output carries the interfaces' private keys, which stay on the host.
constexpr const char* kWireGuardEntry = "wireguard";

// Each entry gives the key in the result, the program and its arguments. The programs go by bare
// name except the WireGuard one, which comes from the settings.
std::vector<inspectionEntry> inspectionEntries(const operationSettings& settings, inspection which) {
  switch (which) {
    case inspection::Disk:
      return {{"filesystems", "df", {"-P", "-k"}}, {"mounts", "findmnt", {"-J"}}};
    case inspection::System:
      return {
          {"hostname", "hostname", {}},          {"kernel", "uname", {"-a"}},      {"uptime", "uptime", {}},
          {"memory", "free", {"-h"}},            {"disk", "df", {"-P", "-h"}},     {"interfaces", "ip", {"-brief", "address"}},
      };
    case inspection::Network:
      return {
          {"addresses", "ip", {"-j", "address"}},
          {"routes", "ip", {"-j", "route"}},
          // Apart, so that no error message lands inside a line of the dump.
          {kWireGuardEntry, settings.wireGuardBinary, {"show", "all", "dump"}, base::proc::OutputMode::Separate},
      };
  }
  return {};
}

struct powerCommand {
  std::string program;
  std::vector<std::string> args;
};

powerCommand powerCommandFor(const operationSettings& settings, powerAction action) {
  // A failed lookup only selects the fallback, and its error goes no further. When found, the full
  // path is both run and reported.
  auto systemctl = settings.lookPath ? settings.lookPath("systemctl") : base::proc::lookPath("systemctl");
  if (systemctl) return {*systemctl, {action == powerAction::Reboot ? "reboot" : "poweroff"}};
  if (action == powerAction::Reboot) return {"reboot", {}};
  return {"shutdown", {"-h", "now"}};
}

}  // namespace

std::string inspectHost(const base::ContextPtr& ctx, const operationSettings& settings, inspection which) {
  inspectionResult result = inspectCommands(ctx, settings, inspectionEntries(settings, which));
  // Only the network inspection has this entry, so the others skip the block. Redaction must come
  // before encoding: it splits on real tabs and line feeds, which JSON text holds as escapes. The
  // error text is treated the same way; a message of one line without tabs passes whole as a first
  // field.
  if (auto wireguard = result.find(kWireGuardEntry); wireguard != result.end()) {
    wireguard->second.output = redactWireGuardDump(wireguard->second.output);
    wireguard->second.error = redactWireGuardDump(wireguard->second.error);
  }
  return encodeInspection(result);
}

base::Result<ResultValue> changePowerState(const base::ContextPtr& ctx, const operationSettings& settings,
                                           powerAction action) {
  powerCommand command = powerCommandFor(settings, action);
  // Only the arguments are moved out; the program is still needed for the result below.
  commandOutput ran = runServerCommand(ctx, settings, command.program, std::move(command.args));
  if (!ran.status) return base::fail(ran.status.error());
  std::string out;
  base::json::Writer writer(out);
  writer.beginObject();
  writer.field("accepted", true);
  writer.field("command", command.program);
  writer.endObject();
  return ResultValue(std::move(out));
}

}  // namespace operations
