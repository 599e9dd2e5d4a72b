/*
 * Turns a command line into a commandResult, which holds the exit status and the text for both
 * output streams; nothing here prints or exits. runAgentctl picks the command by the first
 * argument and passes on the rest. Both commands get their configuration from agentSettings before
 * they do anything else, then status gathers and renders a report while doctor runs checks and
 * renders those. A failure on the way ends the command with kCannotRead and a message.
 */
#include "agentctl/command.h"

#include <algorithm>
#include <vector>

#include "agentctl/render.h"
#include "agentctl/report.h"

namespace agentctl {
namespace {

constexpr const char* kUsage =
    "Usage: ondrel-agentctl status [--json] [agent flags...]\n"
    "       ondrel-agentctl doctor [agent flags...]\n"
    "\n"
    "  status   show enrollment, the running agent, allocations, networks,\n"
    "           storage replicas and projected mounts of this host\n"
    "  --json   the same as a JSON document for scripts\n"
    "  doctor   check that this host can run the agent with these settings:\n"
    "           root, state files, enrollment, the Manager's CA, the way to\n"
    "           the Manager, the clock, the client certificate, Docker, the\n"
    "           WireGuard tools, the gateway port and free space\n"
    "\n"
    "The agent flags are ondrel-server-agent's own: with them, status looks at\n"
    "the files an agent started with the same flags uses. Without any, it takes\n"
    "ONDREL_SERVER_AGENT_ARGS from /etc/default/ondrel-server-agent.\n"
    "Exit status of status: 0 all is well, 1 something needs attention, 2 the\n"
    "state cannot be read. Of doctor: 0 no check failed, 1 some check failed,\n"
    "2 the settings cannot be read.\n";

// Standard output stays empty on failure, so a script that reads it gets no partial document.
commandResult failWith(int status, std::string message) {
  return commandResult{status, "", "ondrel-agentctl: " + std::move(message) + "\n"};
}

// Other spellings, --json=false among them, are not recognised here and go on to the agent's flag
// parser.
bool isJSONFlag(const std::string& arg) { return arg == "--json" || arg == "-json" || arg == "--json=true"; }

// Flags and file are not merged: a single agent flag is enough for the environment file to be
// ignored.
base::Result<agent::config> agentSettings(std::vector<std::string> agentArgs, const commandEnvironment& env) {
  if (agentArgs.empty()) {
    auto fromFile = agentArgumentsFromEnvironmentFile(env.environmentFile);
    if (!fromFile) return base::fail(fromFile.error());
    agentArgs = std::move(*fromFile);
  }
  auto cfg = agent::parseAgentFlags(agentArgs, env.startup);
  if (!cfg) return base::fail(base::Error::wrap("agent flags", cfg.error()));
  return cfg;
}

commandResult runStatus(std::span<const std::string> args, const commandEnvironment& env) {
  const bool json = std::any_of(args.begin(), args.end(), isJSONFlag);
  std::vector<std::string> agentArgs;
  // The JSON flag may stand anywhere and must be removed before the settings are read. Otherwise
  // "status --json" would count as having agent flags, and the environment file would not be used.
  std::copy_if(args.begin(), args.end(), std::back_inserter(agentArgs), [](const auto& a) { return !isJSONFlag(a); });

  auto cfg = agentSettings(std::move(agentArgs), env);
  if (!cfg) return failWith(kCannotRead, cfg.error().message());
  auto report = gatherStatus(*cfg, env.now());
  if (!report) return failWith(kCannotRead, report.error().message());

  commandResult result;
  // The status depends on the attention list alone, so text and JSON runs of the same host exit
  // alike.
  result.exitStatus = report->attention.empty() ? kAllWell : kNeedsAttention;
  result.standardOutput = json ? renderStatusJSON(*report) : renderStatusText(*report, env.terminal);
  return result;
}

commandResult runDoctor(std::span<const std::string> args, const commandEnvironment& env) {
  auto cfg = agentSettings({args.begin(), args.end()}, env);
  if (!cfg) return failWith(kCannotRead, cfg.error().message());
  doctorHost host = env.doctor;
  // A caller that sets no lookup for doctor gets the one that supplies the flag defaults, so both
  // see the same variables.
  if (!host.getenv) host.getenv = env.startup.getenv;
  // The same condition as in agentSettings: proxy variables are taken from the file only when the
  // flags came from it too.
  if (args.empty()) {
    if (auto taken = takeProxyVariablesFrom(env.environmentFile, host); !taken) {
      return failWith(kCannotRead, taken.error().message());
    }
  }
  auto checks = runDoctorChecks(*cfg, host);
  return commandResult{anyFailed(checks) ? kNeedsAttention : kAllWell, renderDoctorText(checks, env.terminal), ""};
}

constexpr commandOption kStatusOptions[] = {
    {"json", "Print the same as a JSON document for scripts."},
};
constexpr commandExit kStatusExits[] = {
    {kAllWell, "All is well."},
    {kNeedsAttention,
     "Something needs attention: the host is not enrolled, the agent is not running, its last heartbeat failed, or "
     "an allocation or a network failed."},
    {kCannotRead, "The state cannot be read, or the command line is malformed."},
};
constexpr commandExit kDoctorExits[] = {
    {0, "No check failed; warnings may have been printed."},
    {1, "A check failed."},
    {kCannotRead, "The settings cannot be read, or the command line is malformed."},
};
// Only describes the commands; runAgentctl does not consult it. A new command needs an entry here,
// a branch there and a line in kUsage. The entries hold spans over the arrays above, which
// therefore must have static lifetime.
constexpr commandDescription kCommands[] = {
    {"status",
     "Show enrollment, the running agent, allocations, networks, storage replicas and projected mounts of this "
     "host.",
     kStatusOptions, kStatusExits},
    {"doctor",
     "Check what the agent needs, one line per check: ok, warn or fail, each fail with the next step to take.", {},
     kDoctorExits},
};

}  // namespace

std::span<const commandDescription> commandTable() { return kCommands; }

commandResult runAgentctl(std::span<const std::string> args, const commandEnvironment& env) {
  // Without a command the usage text is an error on standard error; when asked for, it goes to
  // standard output with status 0.
  if (args.empty()) return commandResult{kCannotRead, "", kUsage};
  const std::string& command = args.front();
  if (command == "-h" || command == "--help" || command == "help") return commandResult{0, kUsage, ""};
  if (command == "status") return runStatus(args.subspan(1), env);
  if (command == "doctor") return runDoctor(args.subspan(1), env);
  return commandResult{kCannotRead, "", "ondrel-agentctl: unknown command " + command + "\n" + kUsage};
}

}  // namespace agentctl
