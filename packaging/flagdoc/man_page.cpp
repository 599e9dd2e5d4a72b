/*
 * Assembles the agent's section 8 manual page from hand-written roff blocks and from parts
 * generated out of the flag and environment tables. The blocks are copied as they stand, so their
 * escapes are written by hand, while text from the tables goes through roffText or roffLiteral.
 * The pieces depend on their order: one block opens the section that the generated flag entries
 * continue. Paths in the FILES section are taken from the flags' defaults, and a flag without one
 * makes the whole rendering fail.
 */
#include "flagdoc/man_page.h"

#include <filesystem>

#include <fmt/format.h>

#include "flagdoc/roff.h"

namespace flagdoc {
namespace {

// Ends inside the OPTIONS section, so the flag entries must come directly after it. A new line
// here that begins with a dot or a quote is read as a roff request, and hyphens in names and
// options need their backslash.
constexpr std::string_view kHeader = R"(.SH NAME
ondrel\-server\-agent \- attach this host to the Ondrel Cluster Manager
.SH SYNOPSIS
.B ondrel\-server\-agent
.RI [ flags ]
.br
.B ondrel\-server\-agent \-\-version
.SH DESCRIPTION
.B ondrel\-server\-agent
attaches this host to the Ondrel Cluster Manager and carries out on it what the Manager decides.
On its first start it creates an Ed25519 device key and enrolls the host into a server pool with a one\-time token;
the server identity and connection token it receives are kept in its state file, and from then on it heartbeats
the host's facts, capabilities, labels and telemetry at a fixed interval.
.PP
Over a control websocket the Manager opens root shells on the host and runs server operations:
inspection, Docker container control, reboot and shutdown, storage sync, mount and unmount,
and a signed upgrade of this program.
As a storage node (on by default) the agent serves storage\-pool objects on its data\-plane gateway
when a gateway key is set.
With
.B \-\-executor
it runs the Manager's allocations as Docker containers, and with
.B \-\-network\-agent
it converges managed WireGuard networks.
.PP
The agent runs as root and logs one line per record to standard output, as
.I time=\&... level=\&... msg=\&...
followed by key=value attributes.
Under systemd the unit
.B ondrel\-server\-agent.service
starts it with the settings of
.IR /etc/default/ondrel\-server\-agent ,
and the journal keeps its log
.RB ( "journalctl \-u ondrel\-server\-agent" ).
.PP
Secrets \(em the enrollment token, the storage gateway key, proxy credentials \(em belong in the
environment file (mode 0600) or the gateway key file, never on the command line,
where every local user can read them.
.SH OPTIONS
Every flag may be written with one or two leading dashes; its value follows after
.B =
or as the next argument.
A boolean flag alone means true and takes
.B =false
to switch it off.
A duration is a decimal number with a unit (ns, us, ms, s, m, h), possibly several in a row,
such as 30s, 5m or 1h30m.
Parsing stops at the first argument that is not a flag.
)";

// Continues the OPTIONS list after the generated entries. The entries use macros instead of inline
// \fB, which keeps the page test from counting them as registered flags.
constexpr std::string_view kVersionAndHelp = R"(.TP
.B \-\-version
Print the version and exit; only as the one and only argument.
.TP
.BR \-h ", " \-help
Print a summary of the flags and exit.
)";

// The program's path and its .previous copy also appear in the FILES list, so a change of location
// must be made in both. The .nf and .fi pair keeps the two commands on lines of their own.
constexpr std::string_view kUpgrades = R"(.SH UPGRADES
Installing a newer package replaces the program and restarts a running agent.
The Manager can also upgrade the agent itself (server operation agent.upgrade) with an artifact signed by the key of
.BR \-\-artifact\-trust\-key .
The artifact is staged under its SHA\-256 digest in the artifacts directory beside the state file,
its
.B \-\-version
output is checked, and it replaces the program by one rename;
the program that ran before stays beside it with the suffix
.IR .previous ,
and the agent restarts itself in place.
The agent never rolls back on its own.
To go back by hand:
.PP
.RS
.nf
mv /usr/bin/ondrel\-server\-agent.previous /usr/bin/ondrel\-server\-agent
systemctl restart ondrel\-server\-agent
.fi
.RE
)";

constexpr std::string_view kFooter = R"(.SH EXIT STATUS
.TP
.B 0
The version or the flag summary was printed, or a stop signal ended the agent.
.TP
.B 1
Not running as root without
.BR \-\-allow\-non\-root ,
or the agent stopped on an error (logged as "server agent stopped" with the error).
.TP
.B 2
A malformed command line or unknown flag, a missing
.BR \-\-manager ,
.B \-\-pool
or
.BR \-\-hostname ,
a heartbeat that is not positive, or a gateway key file that exists but cannot be read.
The systemd unit does not restart the agent after this status: fix the settings, then restart it.
.SH SIGNALS
SIGINT and SIGTERM stop the agent with status 0.
Containers, WireGuard interfaces, replicas and projections are left as they are.
.SH SEE ALSO
.BR systemctl (1),
.BR journalctl (1),
.BR docker (1),
.BR wg (8)
)";

// The path is owned because some are computed from flag defaults; the text is only a view and must
// refer to a string literal or something else that outlives the entry.
struct fileEntry {
  std::string path;
  std::string_view text;
};

void appendFlag(std::string& out, const flagDoc& flag) {
  out += ".TP\n";
  out += fmt::format("\\fB\\-\\-{}\\fR", roffLiteral(flag.name));
  if (!flag.placeholder.empty()) out += fmt::format(" \\fI{}\\fR", roffLiteral(flag.placeholder));
  out += "\n" + roffText(flag.help) + "\n";
  // A note in words takes precedence over a literal default, and a flag with neither gets no
  // Default line. A default of /var/lib/x-y/s.json is printed in bold as /var/lib/x\-y/s.json.
  if (!flag.defaultNote.empty()) {
    out += ".br\nDefault: " + roffText(flag.defaultNote) + "\n";
  } else if (!flag.defaultValue.empty()) {
    out += ".br\nDefault: \\fB" + roffLiteral(flag.defaultValue) + "\\fR\n";
  }
  if (!flag.environment.empty()) {
    out += ".br\nEnvironment: \\fB" + roffLiteral(flag.environment) + "\\fR, used when the flag is absent\n";
  }
}

void appendEnvironment(std::string& out) {
  out += ".SH ENVIRONMENT\n";
  for (const auto& variable : environmentVariables()) {
    out += ".TP\n.B " + roffLiteral(variable.name) + "\n";
    out += roffText(variable.description) + "\n";
    // Written only for variables tied to a flag; the proxy variables and the Docker certificate
    // directory have none to be overruled by.
    if (!variable.flag.empty()) out += fmt::format("A \\fB\\-\\-{}\\fR flag wins over it.\n", roffLiteral(variable.flag));
  }
}

// Lists the environment file first, then the paths that flags set by default, then two fixed
// paths. The first text speaks of "the variables above", so this section has to come after
// ENVIRONMENT.
base::Result<std::vector<fileEntry>> files(std::span<const flagDoc> flags) {
  std::vector<fileEntry> entries{
      {"/etc/default/ondrel-server-agent",
       "Environment file of the systemd unit, mode 0600: ONDREL_SERVER_AGENT_ARGS holds the flags, the variables "
       "above hold the secrets."},
  };
  // Each name must be a flag with a literal default. A flag that is renamed or loses its default
  // has to be changed here too.
  const std::pair<std::string_view, std::string_view> fromFlags[] = {
      {"state",
       "The agent state: device key, server identity and connection token, mode 0600 in a directory of mode 0700. "
       "Deleting it discards the host's identity; the host then enrolls anew."},
      {"allocation-state", "The allocation ledger."},
      {"network-state", "The network ledger, with the private WireGuard key of each network domain."},
      {"storage-state", "The storage mount ledger."},
      {"storage-node-root", "Local replicas of storage pools."},
      {"storage-gateway-key-file", "The storage gateway key, read when no key is given otherwise. Keep it mode 0600."},
      {"status-file",
       "The live status the running agent rewrites after every heartbeat and whenever its control session connects "
       "or drops, mode 0600 in a directory of mode 0700; ondrel-agentctl status reads it. It never holds a secret."},
  };
  for (const auto& [flag, text] : fromFlags) {
    auto path = defaultOf(flags, flag);
    // The first flag without a default ends the listing with an error that names it, rather than
    // leaving a gap in the page.
    if (!path) return base::fail(path.error());
    entries.push_back({*path, text});
    // The artifacts directory has no flag in this list and is derived from the state file's
    // directory: /var/lib/x-y/s.json gives /var/lib/x-y/artifacts.
    if (flag == "state") {
      entries.push_back({std::filesystem::path(*path).parent_path().append("artifacts").string(),
                         "Upgrade artifacts staged by the agent, named by their SHA-256 digest; the agent never "
                         "deletes them."});
    }
  }
  entries.push_back({"/usr/bin/ondrel-server-agent.previous", "The program that ran before the last self-upgrade."});
  entries.push_back({"/lib/systemd/system/ondrel-server-agent.service", "The systemd unit."});
  return entries;
}

}  // namespace

base::Result<std::string> renderManPage(std::span<const flagDoc> flags, std::string_view version) {
  // Resolved before any text is put together, since looking up the paths is the only step here
  // that can fail.
  auto fileList = files(flags);
  if (!fileList) return base::fail(fileList.error());

  // The empty third field is the page's date, which is left out so that the output depends only on
  // the flags and the version.
  std::string out = fmt::format(".TH ONDREL\\-SERVER\\-AGENT 8 \"\" \"ondrel\\-server\\-agent {}\" \"System Administration\"\n",
                                roffLiteral(version));
  // No hyphenation and a ragged right edge: flags and paths stay whole.
  out += ".nh\n.ad l\n";
  out += kHeader;
  // Entries keep the order of the list they are given; nothing is sorted here.
  for (const auto& flag : flags) appendFlag(out, flag);
  out += kVersionAndHelp;
  appendEnvironment(out);
  out += ".SH FILES\n";
  for (const auto& file : *fileList) {
    // The path is a literal, so its hyphens are escaped; the description is running text and keeps
    // plain ones.
    out += ".TP\n.I " + roffLiteral(file.path) + "\n" + roffText(file.text) + "\n";
  }
  out += kUpgrades;
  out += kFooter;
  return out;
}

}  // namespace flagdoc
