/*
 * Assembles a manual page as roff text, joining fixed sections with ones generated from the
 * command table and the agent's flag table. The files section is built first because it alone can
 * fail, and its error is returned in place of a page. The append helpers add to one shared string,
 * so the order of the calls in the render function is the order of the sections on the page.
 */
#include "flagdoc/agentctl_man_page.h"

#include <fmt/format.h>

#include "agentctl/environment_file.h"
#include "flagdoc/roff.h"

namespace flagdoc {
namespace {

// The fixed sections go out as they stand, without roffLiteral or roffText, so dashes and macros
// in them must already be written as roff.
constexpr std::string_view kName = R"(.SH NAME
ondrel\-agentctl \- show and check what the Ondrel Cluster agent on this host is doing
)";

// The agent's flags are described once, in its own page: this page only
// says how the tool takes them, so the two cannot tell different stories.
constexpr std::string_view kDescription = R"(.SH DESCRIPTION
.B ondrel\-agentctl
is the operator's view of the
.BR ondrel\-server\-agent (8)
on this host.
It reads what the agent writes \(em its state file, its live status file, its ledgers and replicas \(em
and changes nothing.
.PP
After the command come the agent's own flags, with the meaning that
.BR ondrel\-server\-agent (8)
gives them: with them, the tool looks at the same files and the same Manager as an agent started with the same flags,
as in
.PP
.RS
.nf
ondrel\-agentctl status $ONDREL_SERVER_AGENT_ARGS
.fi
.RE
.PP
Without any, it takes
.B ONDREL_SERVER_AGENT_ARGS
from
.IR /etc/default/ondrel\-server\-agent ,
the settings of the packaged systemd unit, and otherwise the agent's defaults.
It reads no secret from that file.
.SH COMMANDS
)";

constexpr std::string_view kHelp = R"(.TP
.BR \-h ", " \-\-help ", " help
Print a summary of the commands and exit with status 0.
)";

// Opens with an untagged .IP, which continues the indented entry before it. It therefore has to be
// appended directly after the doctor command's own entry.
constexpr std::string_view kDoctorChecks = R"(.IP
The doctor checks that it runs as root; the modes of the state directory and file; that the host is enrolled;
that the Manager's CA is readable and valid; that the Manager is reachable with the agent's settings, through the proxy
the environment names, step by step (name resolution, TCP, the TLS handshake with the configured CA and server name,
the client certificate when mTLS is required), naming the step that fails; the clock's skew against the Manager's
Date header; the client certificate's expiry; with
.BR \-\-executor ,
that Docker answers and its version; with
.BR \-\-network\-agent ,
that wg, ip, iptables and sysctl are present, that WireGuard is available (kernel module or userspace) and whether IPv4
forwarding is on (a relay needs it; only a warning); that the gateway's port can be bound or is the agent's; and the free space
under the storage node root.
)";

constexpr std::string_view kFooter = R"(.SH SEE ALSO
.BR ondrel\-server\-agent (8),
.BR systemctl (1),
.BR journalctl (1)
)";

// Writes a tagged paragraph for the command, then each option as a tagged paragraph nested one
// level deeper. Every .RS is closed by its .RE, so the next command starts at the outer indent
// again.
void appendCommand(std::string& out, const agentctl::commandDescription& command) {
  out += ".TP\n.B " + roffLiteral(command.name) + "\n" + roffText(command.summary) + "\n";
  for (const auto& option : command.options) {
    out += fmt::format(".RS\n.TP\n\\fB\\-\\-{}\\fR\n{}\n.RE\n", roffLiteral(option.name), roffText(option.help));
  }
}

void appendSynopsis(std::string& out, std::span<const agentctl::commandDescription> commands) {
  out += ".SH SYNOPSIS\n";
  for (const auto& command : commands) {
    out += ".B ondrel\\-agentctl " + roffLiteral(command.name) + "\n";
    // .RB alternates roman and bold and joins its arguments, so an option named x shows as [--x]
    // with only the name and its dashes in bold.
    for (const auto& option : command.options) out += fmt::format(".RB [ \\-\\-{} ]\n", roffLiteral(option.name));
    // The quotes keep the two words a single argument, so .RI sets both in italics between roman
    // brackets. The .br starts the next command on its own line.
    out += ".RI [ \"agent flags\" ]\n.br\n";
  }
  out += ".B ondrel\\-agentctl \\-\\-help\n";
}

void appendExitStatus(std::string& out, std::span<const agentctl::commandDescription> commands) {
  out += ".SH EXIT STATUS\n";
  for (const auto& command : commands) {
    out += ".SS " + roffLiteral(command.name) + "\n";
    for (const auto& exit : command.exits) {
      out += fmt::format(".TP\n.B {}\n{}\n", exit.status, roffText(exit.meaning));
    }
  }
  // The status comes from the tool's constant, so the page follows a change of its value.
  out += fmt::format(".PP\nWithout a command, or with an unknown one, the summary of the commands is printed and "
                     "the exit status is {}.\n",
                     agentctl::kCannotRead);
}

// Lists the packaged environment file under its fixed path, then the files whose paths are
// defaults of agent flags.
base::Result<std::string> files(std::span<const flagDoc> agentFlags) {
  std::string out = ".SH FILES\n";
  out += ".TP\n.I " + roffLiteral(agentctl::kPackagedEnvironmentFile) + "\n" +
         roffText("The packaged agent settings; only ONDREL_SERVER_AGENT_ARGS is read, when no agent flag is given.") +
         "\n";
  // The keys are flag names without dashes and must match the agent's table. Renaming a flag there
  // without changing it here makes the whole page fail.
  const std::pair<std::string_view, std::string_view> fromFlags[] = {
      {"state", "The agent state: enrollment, server identity and client certificate."},
      {"status-file", "The live status the running agent rewrites after every heartbeat; missing or stale when the "
                      "agent is not running."},
      {"allocation-state", "The allocation ledger."},
      {"network-state", "The network ledger; its private keys never reach the output."},
      {"storage-state", "The storage mount ledger."},
      {"storage-node-root", "Local replicas of storage pools."},
  };
  // For a state flag with default /srv/x-y/agent.json this writes the path as
  // /srv/x\-y/agent.json, then the text, then "Another path with --state." with the flag in bold.
  for (const auto& [flag, text] : fromFlags) {
    auto path = defaultOf(agentFlags, flag);
    if (!path) return base::fail(path.error());
    out += fmt::format(".TP\n.I {}\n{} Another path with \\fB\\-\\-{}\\fR.\n", roffLiteral(*path), roffText(text),
                       roffLiteral(flag));
  }
  return out;
}

}  // namespace

base::Result<std::string> renderAgentctlManPage(std::span<const agentctl::commandDescription> commands,
                                                std::span<const flagDoc> agentFlags, std::string_view version) {
  auto fileSection = files(agentFlags);
  if (!fileSection) return base::fail(fileSection.error());

  // The empty third argument is the date's place in .TH, so the heading varies only with the
  // version.
  std::string out = fmt::format(".TH ONDREL\\-AGENTCTL 8 \"\" \"ondrel\\-agentctl {}\" \"System Administration\"\n",
                                roffLiteral(version));
  // Turns off hyphenation and right justification, so long flags and paths are neither broken with
  // extra hyphens nor spread out with padding.
  out += ".nh\n.ad l\n";
  out += kName;
  appendSynopsis(out, commands);
  out += kDescription;
  for (const auto& command : commands) {
    appendCommand(out, command);
    // The match is on the command's name: if the table renames it, the checks drop out of the page
    // without an error.
    if (command.name == "doctor") out += kDoctorChecks;
  }
  out += kHelp;
  appendExitStatus(out, commands);
  out += *fileSection;
  out += kFooter;
  return out;
}

}  // namespace flagdoc
