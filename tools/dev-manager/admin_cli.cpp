/*
 * Runs the admin command line: it picks a verb, turns its arguments into one HTTP request to the
 * admin API and turns the reply into output text and an exit status. runAdmin parses the flags
 * before the verb, finds the verb in kVerbs, splits off its positional arguments and hands the
 * rest to the verb's function. Verbs print nothing themselves but return a cliOutput, with status
 * 0 for success, 1 for a failed request or result and 2 for wrong usage. The storage verbs build a
 * payload and go through operation, so they share its waiting and its reading of the result.
 */
#include "dev-manager/admin_cli.h"

#include <unistd.h>

#include <charconv>
#include <chrono>

#include "base/flags.h"
#include "base/fsx.h"
#include "base/json.h"
#include "base/strings.h"
#include "dev-manager/admin_client.h"

namespace devmanager {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// Added to the time the server is asked to wait.
constexpr base::Duration kWaitSlack = 15s;
// Loopback default, used when --admin is not given.
constexpr std::string_view kDefaultAdmin = "http://127.0.0.1:18444";

// The fields are exit status, standard output and standard error, in that order.
cliOutput usageError(std::string message) { return cliOutput{2, "", std::move(message) + "\n"}; }
cliOutput failure(std::string message) { return cliOutput{1, "", "error: " + std::move(message) + "\n"}; }

// The reply's JSON, indented, or its error.
cliOutput printReply(const base::Result<transport::Response>& reply) {
  // Two kinds of failure are told apart: no reply at all, and a reply whose status reports an
  // error. The second takes its text from the reply itself.
  if (!reply) return failure(reply.error().message());
  if (!succeeded(*reply)) return failure(adminErrorText(*reply));
  return cliOutput{0, indentedJSON(reply->body) + "\n", ""};
}

// Parses the verb's flags; a non-empty text is the usage error.
std::string parseFlags(base::flags::FlagSet& flags, std::span<const std::string> args) {
  auto parsed = flags.parse(args);
  if (parsed.status == base::flags::ParseStatus::Failed) return parsed.error + "\n" + flags.usage();
  if (parsed.status == base::flags::ParseStatus::HelpRequested) return flags.usage();
  // The caller has already split off the positional arguments, so a leftover word is a mistake and
  // not input to ignore.
  if (!parsed.rest.empty()) return "unexpected argument " + parsed.rest.front();
  return {};
}

base::Result<int64_t> integer(std::string_view text, std::string_view name) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer must reach the end of the text: "12x" parses as 12 but stops at the x, so it
  // is refused. A number beyond int64_t sets ec and is refused too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::failf("--{} wants an integer, not {}", name, base::quote(text));
  }
  return value;
}

using args = std::span<const std::string>;

cliOutput servers(const adminClient& client, args, args rest) {
  bool asJson = false;
  base::flags::FlagSet flags("admin servers");
  flags.addBool(&asJson, "json", false, "print the JSON answer");
  if (auto error = parseFlags(flags, rest); !error.empty()) return usageError(error);
  auto reply = client.call("GET", "/admin/servers");
  // Errors take this path even without --json, so below this line the reply is present and
  // successful.
  if (asJson || !reply || !succeeded(*reply)) return printReply(reply);

  auto value = json::parse(reply->body);
  if (!value || !value->is_object()) return failure("the admin API answered something else than a JSON object");
  auto list = json::readArray(value->get_object(), "servers");
  std::string out = "ID\tDEVICE-IDENTITY\tHOSTNAME\tPOOL\tLAST-HEARTBEAT\tHEARTBEATS\tCONNECTED\n";
  // Both the result and the pointer in it are checked before the double dereference. Without a
  // usable list just the heading row is printed, with status 0.
  if (list && *list != nullptr) {
    for (const auto& item : **list) {
      if (!item.is_object()) continue;
      const auto& server = item.get_object();
      // Declared inside the loop so that a field missing from one server cannot show the value of
      // the one before. The read results are ignored on purpose: one odd field should not hide the
      // whole table.
      std::string id, device, hostname, pool, last;
      int64_t heartbeats = 0;
      bool connected = false;
      (void)json::readString(server, "id", id);
      (void)json::readString(server, "device_identity", device);
      (void)json::readString(server, "hostname", hostname);
      (void)json::readString(server, "pool_id", pool);
      (void)json::readString(server, "last_heartbeat_at", last);
      (void)json::readInt64(server, "heartbeats", heartbeats);
      (void)json::readBool(server, "connected", connected);
      // An empty last heartbeat prints as "-", which keeps the tab-separated columns visibly
      // filled.
      out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", id, device, hostname, pool, last.empty() ? "-" : last,
                         heartbeats, connected ? "yes" : "no");
    }
  }
  return cliOutput{0, std::move(out), ""};
}

cliOutput revoke(const adminClient& client, args positional, args rest) {
  // Verbs without flags test the rest directly, so a surplus word such as b2 in "revoke a1 b2"
  // stops the command before a request is sent.
  if (!rest.empty()) return usageError("revoke takes no flags");
  return printReply(client.call("POST", adminServerPath(positional[0], "/revoke")));
}

cliOutput drop(const adminClient& client, args positional, args rest) {
  if (!rest.empty()) return usageError("drop takes no flags");
  return printReply(client.call("POST", adminServerPath(positional[0], "/drop")));
}

cliOutput heartbeats(const adminClient& client, args positional, args rest) {
  if (!rest.empty()) return usageError("heartbeats takes no flags");
  return printReply(client.call("GET", adminServerPath(positional[0], "/heartbeat")));
}

cliOutput observations(const adminClient& client, args positional, args rest) {
  if (!rest.empty()) return usageError("observations takes no flags");
  return printReply(client.call("GET", adminServerPath(positional[0], "/observations")));
}

cliOutput networks(const adminClient& client, args positional, args rest) {
  if (!rest.empty()) return usageError("networks takes no flags");
  return printReply(client.call("GET", adminServerPath(positional[0], "/networks")));
}

// Sends one action to a server and waits for its result. The positional arguments are the server
// id and the action. storageOperation also calls this with argument lists it has built, so a
// change to the flag names here must be made there too.
cliOutput operation(const adminClient& client, args positional, args rest) {
  std::string payload;
  bool confirmed = false;
  base::Duration timeout{};
  base::flags::FlagSet flags("admin operation");
  flags.addString(&payload, "payload", "", "the operation's payload, a JSON value");
  flags.addBool(&confirmed, "confirmed", false, "confirm a destructive operation");
  flags.addDuration(&timeout, "timeout", 60s, "how long to wait for the result");
  if (auto error = parseFlags(flags, rest); !error.empty()) return usageError(error);

  std::string body;
  json::Writer w(body);
  w.beginObject();
  w.field("action", positional[1]);
  if (!payload.empty()) {
    // Parsing here catches malformed JSON before a request is made, and lets the payload go in as
    // a nested value instead of a quoted string. An empty payload leaves the key out.
    auto value = json::parse(payload);
    if (!value) return usageError("--payload is not JSON: " + value.error().message());
    w.key("payload");
    json::writeValue(w, *value);
  }
  w.field("confirmed", confirmed);
  w.field("timeout", base::formatDuration(timeout));
  w.endObject();
  // The client waits longer than the server was asked to: with the default, 60s goes into the body
  // and the request may take 75s. The server's own timeout answer then has time to arrive before
  // the client gives up.
  auto reply = client.call("POST", adminServerPath(positional[0], "/operations"), std::move(body), timeout + kWaitSlack);
  cliOutput out = printReply(reply);
  // Status 0 so far means just that the HTTP request succeeded, and also that reply holds a value.
  // The operation's own "status" must be "succeeded" too; otherwise the exit status becomes 1
  // while the JSON is still printed.
  if (out.status == 0) {
    auto value = json::parse(reply->body);
    std::string status;
    if (!value || !value->is_object() || !json::readString(value->get_object(), "status", status) ||
        status != "succeeded") {
      out.status = 1;
    }
  }
  return out;
}

cliOutput shellOpen(const adminClient& client, args positional, args rest) {
  std::string command, rows, cols;
  base::flags::FlagSet flags("admin shell-open");
  // Rows and columns are read as text and converted by integer below, which names the flag in its
  // message. Their range is left to the admin API, so --rows 501 passes here and comes back as a
  // 400.
  flags.addString(&command, "command", "", "command to run instead of a login shell");
  flags.addString(&rows, "rows", "0", "terminal rows (0: the agent's default)");
  flags.addString(&cols, "cols", "0", "terminal columns (0: the agent's default)");
  if (auto error = parseFlags(flags, rest); !error.empty()) return usageError(error);
  auto rowCount = integer(rows, "rows");
  if (!rowCount) return usageError(rowCount.error().message());
  auto colCount = integer(cols, "cols");
  if (!colCount) return usageError(colCount.error().message());

  std::string body;
  json::Writer w(body);
  w.beginObject();
  // Without --command the key is left out altogether.
  if (!command.empty()) w.field("command", command);
  w.field("rows", *rowCount);
  w.field("cols", *colCount);
  w.endObject();
  auto reply = client.call("POST", adminServerPath(positional[0], "/shells"), std::move(body));
  if (!reply) return failure(reply.error().message());
  if (!succeeded(*reply)) return failure(adminErrorText(*reply));
  auto value = json::parse(reply->body);
  std::string shellId;
  if (!value || !value->is_object() || !json::readString(value->get_object(), "shell_id", shellId)) {
    return failure("the admin API answered without a shell id");
  }
  // The bare id on a line of its own is easy to capture in a script and pass to the other shell
  // verbs.
  return cliOutput{0, shellId + "\n", ""};
}

cliOutput shellInput(const adminClient& client, args positional, args rest) {
  bool raw = false;
  base::flags::FlagSet flags("admin shell-input");
  flags.addBool(&raw, "raw", false, "send the text exactly, without a final newline");
  if (auto error = parseFlags(flags, rest); !error.empty()) return usageError(error);
  std::string data = positional[2];
  // By default the text is completed to a line, so "ls" is sent as "ls\n" and a shell runs it.
  // With --raw the bytes go unchanged, for partial lines or control characters.
  if (!raw) data.push_back('\n');
  std::string body;
  json::Writer w(body);
  w.beginObject();
  w.field("data", data);
  w.endObject();
  return printReply(client.call("POST", adminServerPath(positional[0], "/shells/" + pathSegment(positional[1]) + "/input"),
                                std::move(body)));
}

cliOutput shellOutput(const adminClient& client, args positional, args rest) {
  base::Duration wait{};
  base::flags::FlagSet flags("admin shell-output");
  flags.addDuration(&wait, "wait", 5s, "how long to wait for the shell to end");
  if (auto error = parseFlags(flags, rest); !error.empty()) return usageError(error);
  // The wait travels in the query string, since a GET request here has no body.
  std::string path = adminServerPath(positional[0], "/shells/" + pathSegment(positional[1]) + "/output?wait=" +
                                                   base::formatDuration(wait));
  // The same slack as for operations: a wait of 5s gives the request 20s.
  auto reply = client.call("GET", path, {}, wait + kWaitSlack);
  if (!reply) return failure(reply.error().message());
  if (!succeeded(*reply)) return failure(adminErrorText(*reply));
  auto value = json::parse(reply->body);
  if (!value || !value->is_object()) return failure("the admin API answered something else than a JSON object");
  const auto& shell = value->get_object();
  // The defaults stand in for fields the reply leaves out: the API sends "exit_code" and "reason"
  // only for a closed shell, and "error" only after a failed open.
  std::string output, reason, openError;
  bool closed = false;
  int64_t exitCode = 0;
  (void)json::readString(shell, "output", output);
  (void)json::readString(shell, "error", openError);
  (void)json::readBool(shell, "closed", closed);
  (void)json::readInt64(shell, "exit_code", exitCode);
  (void)json::readString(shell, "reason", reason);
  // The exit status stays 0 even if the shell ended with another code; that code shows up in the
  // closing line alone.
  cliOutput out{0, std::move(output), ""};
  if (closed) {
    // Puts the closing line on a line of its own: output "abc" gets a newline first, while "abc\n"
    // and empty output are left alone.
    if (!out.out.empty() && !out.out.ends_with('\n')) out.out.push_back('\n');
    // An error from opening the shell takes precedence over the reason for its end.
    out.out += fmt::format("[shell closed: exit_code={} reason={}]\n", exitCode,
                           base::quote(openError.empty() ? reason : openError));
  }
  return out;
}

cliOutput shellClose(const adminClient& client, args positional, args rest) {
  if (!rest.empty()) return usageError("shell-close takes no flags");
  return printReply(client.call("POST", adminServerPath(positional[0], "/shells/" + pathSegment(positional[1]) + "/close")));
}

// Returns the whole content of a file, or of standard input when the name is "-". A file that
// really is called "-" can be given as "./-".
base::Result<std::string> readInput(const std::string& file) {
  if (file != "-") return base::fsx::readFile(file);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // A signal can interrupt the read before any data arrives; that is not a failure, so the read
    // is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno(errno, "read", "standard input"));
    // Zero bytes mark the end of input, and an empty input gives an empty string.
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

cliOutput setDesired(const adminClient& client, args positional, args rest) {
  if (!rest.empty()) return usageError("set-desired takes no flags");
  // Checked before the input is read, so a mistyped kind fails at once instead of waiting on
  // standard input first.
  if (positional[1] != "allocations" && positional[1] != "networks") {
    return usageError("set-desired wants allocations or networks, not " + base::quote(positional[1]));
  }
  auto content = readInput(positional[2]);
  if (!content) return failure(content.error().message());
  // The content is sent as it was read; whether it is acceptable is for the admin API to say.
  return printReply(client.call("PUT", adminServerPath(positional[0], "/desired/" + positional[1]), std::move(*content)));
}

// The storage operations, their payloads built from the arguments.
std::string mountPayload(args positional, std::string_view backend) {
  std::string payload;
  json::Writer w(payload);
  w.beginObject();
  // Index 0 is the server id, which belongs in the request path, so the payload starts at index 1.
  // Mount and unmount share this layout and need the same four arguments.
  w.field("mount_id", positional[1]);
  w.field("pool_id", positional[2]);
  w.field("backend", backend);
  w.field("mount_path", positional[3]);
  w.field("mode", "read-only");
  w.field("driver", "https-sync");
  w.endObject();
  return payload;
}

cliOutput storageOperation(const adminClient& client, const std::string& server, std::string action,
                           std::string payload, base::Duration timeout) {
  // These vectors own the strings that operation sees through spans, so they must live until the
  // call returns. No --confirmed is passed, so the request says confirmed is false.
  std::vector<std::string> positional = {server, std::move(action)};
  std::vector<std::string> rest = {"--payload", std::move(payload), "--timeout", base::formatDuration(timeout)};
  return operation(client, positional, rest);
}

cliOutput storageSync(const adminClient& client, args positional, args rest) {
  base::Duration timeout{};
  base::flags::FlagSet flags("admin storage-sync");
  // Equal to the longest wait the admin API grants; a larger value is accepted here but shortened
  // there.
  flags.addDuration(&timeout, "timeout", 10min, "how long to wait for the result");
  if (auto error = parseFlags(flags, rest); !error.empty()) return usageError(error);
  std::string payload;
  json::Writer w(payload);
  w.beginObject();
  w.field("pool_id", positional[1]);
  w.endObject();
  return storageOperation(client, positional[0], "storage.sync", std::move(payload), timeout);
}

cliOutput storageMount(const adminClient& client, args positional, args rest) {
  std::string backend;
  base::Duration timeout{};
  base::flags::FlagSet flags("admin storage-mount");
  flags.addString(&backend, "backend", "", "\"server-pool\" to project from the node's replica");
  flags.addDuration(&timeout, "timeout", 10min, "how long to wait for the result");
  if (auto error = parseFlags(flags, rest); !error.empty()) return usageError(error);
  return storageOperation(client, positional[0], "storage.mount", mountPayload(positional, backend), timeout);
}

cliOutput storageUnmount(const adminClient& client, args positional, args rest) {
  if (!rest.empty()) return usageError("storage-unmount takes no flags");
  // Sends an empty backend and a fixed wait of 60s, as this verb takes no flags.
  return storageOperation(client, positional[0], "storage.unmount", mountPayload(positional, ""), 60s);
}

struct verb {
  std::string_view name;
  // How many arguments run receives as positional; its code indexes them without checking the
  // size. Raising an index in a verb's function means raising this number as well.
  size_t positionals;
  std::string_view synopsis;
  cliOutput (*run)(const adminClient&, args positional, args rest);
};

// Both the dispatch in runAdmin and the usage text read this table, so a new verb needs an entry
// here and a function with the same signature.
constexpr verb kVerbs[] = {
    {"servers", 0, "servers [--json]", servers},
    {"revoke", 1, "revoke <server-id>", revoke},
    {"drop", 1, "drop <server-id>", drop},
    {"heartbeats", 1, "heartbeats <server-id>", heartbeats},
    {"observations", 1, "observations <server-id>", observations},
    {"networks", 1, "networks <server-id>", networks},
    {"operation", 2, "operation <server-id> <action> [--payload JSON] [--confirmed] [--timeout 60s]", operation},
    {"shell-open", 1, "shell-open <server-id> [--command TEXT] [--rows N] [--cols N]", shellOpen},
    {"shell-input", 3, "shell-input <server-id> <shell-id> <text> [--raw]", shellInput},
    {"shell-output", 2, "shell-output <server-id> <shell-id> [--wait 5s]", shellOutput},
    {"shell-close", 2, "shell-close <server-id> <shell-id>", shellClose},
    {"set-desired", 3, "set-desired <server-id> <allocations|networks> <file|->", setDesired},
    {"storage-sync", 2, "storage-sync <server-id> <pool-id> [--timeout 10m]", storageSync},
    {"storage-mount", 4, "storage-mount <server-id> <mount-id> <pool-id> <mount-path> [--backend server-pool] [--timeout 10m]",
     storageMount},
    {"storage-unmount", 4, "storage-unmount <server-id> <mount-id> <pool-id> <mount-path>", storageUnmount},
};

std::string usage() {
  std::string text = "Usage: ondrel-dev-manager admin [--admin URL] <verb> ...\nVerbs:\n";
  for (const auto& v : kVerbs) text += "  " + std::string(v.synopsis) + "\n";
  return text;
}

}  // namespace

cliOutput runAdmin(std::span<const std::string> arguments) {
  std::string adminURL;
  base::flags::FlagSet flags("ondrel-dev-manager admin");
  flags.addString(&adminURL, "admin", std::string(kDefaultAdmin), "URL of the dev Manager's admin API");
  // Relies on the parser leaving the verb and what follows it in rest, because flags such as
  // --json belong to the verb and are unknown to this set.
  auto parsed = flags.parse(arguments);
  // Help that was asked for goes to standard error as well, but with status 0; wrong usage gives
  // 2.
  if (parsed.status == base::flags::ParseStatus::HelpRequested) return cliOutput{0, "", usage() + flags.usage()};
  if (parsed.status == base::flags::ParseStatus::Failed) return usageError(parsed.error + "\n" + usage());
  if (parsed.rest.empty()) return usageError(usage());

  const std::string& name = parsed.rest.front();
  for (const auto& v : kVerbs) {
    if (v.name != name) continue;
    args after = args(parsed.rest).subspan(1);
    // This check is what makes first and subspan below valid, since both require that many
    // elements.
    if (after.size() < v.positionals) return usageError("usage: ondrel-dev-manager admin " + std::string(v.synopsis));
    // The split is by position, so a verb's flags must follow its positional arguments. In
    // "shell-input a1 s7 ls --raw" the first three words are positional and --raw is the rest;
    // placed earlier, --raw would be taken as one of the three.
    return v.run(adminClient(adminURL), after.first(v.positionals), after.subspan(v.positionals));
  }
  return usageError("unknown verb " + base::quote(name) + "\n" + usage());
}

}  // namespace devmanager
