/*
 * Generates bash completion scripts for the agent and its command-line tool. The flag table is
 * first checked and sorted into groups by what each flag's value names. The groups then become
 * arms of a shell case on the previous word, followed by completion of the flag names themselves.
 * Both scripts share that part and the outer function; the tool's script puts the choice of a
 * command in front of it. Any name unfit for unquoted shell code makes the rendering fail with an
 * error.
 */
#include "flagdoc/completion.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace flagdoc {
namespace {

enum class valueKind { file, directory, program };

struct valueOfFlag {
  std::string_view flag;
  valueKind kind;
};

// What a flag's value names, where the shell can offer it; the values of
// other flags are free text.
constexpr valueOfFlag kValues[] = {
    {"state", valueKind::file},
    {"allocation-state", valueKind::file},
    {"network-state", valueKind::file},
    {"storage-state", valueKind::file},
    {"status-file", valueKind::file},
    {"tls-ca", valueKind::file},
    {"labels-file", valueKind::file},
    {"storage-gateway-key-file", valueKind::file},
    {"storage-node-root", valueKind::directory},
    {"wireguard-runtime-dir", valueKind::directory},
    {"docker-binary", valueKind::program},
    {"wireguard-binary", valueKind::program},
    {"wireguard-go-binary", valueKind::program},
    {"ip-binary", valueKind::program},
    {"iptables-binary", valueKind::program},
    {"sysctl-binary", valueKind::program},
    {"ifconfig-binary", valueKind::program},
    {"route-binary", valueKind::program},
};

// The names go into shell code unquoted.
bool isPlainName(std::string_view name) {
  // The empty check must come first, since front() needs a character. "tls-ca" passes; "-x", "Tls"
  // and "a b" do not.
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// "--name|-name|..." for a case pattern; the agent takes either spelling.
std::string pattern(const std::vector<std::string_view>& names) {
  std::string out;
  // For the names a and b the result is --a|-a|--b|-b. An empty list gives an empty string, which
  // is no valid case pattern.
  for (auto name : names) out += fmt::format("{}--{}|-{}", out.empty() ? "" : "|", name, name);
  return out;
}

// The lists hold views of the names in the caller's flag table, so that table must outlive the
// groups.
struct flagGroups {
  std::string all;  // "--a --b ..."
  std::vector<std::string_view> files, directories, programs, booleans, freeText;
};

// Puts each flag in exactly one list, and checks the two tables against each other: a flag missing
// from kValues counts as free text, but a kValues entry missing from the flags is an error.
base::Result<flagGroups> groupFlags(std::span<const flagDoc> agentFlags) {
  flagGroups groups;
  for (const auto& flag : agentFlags) {
    if (!isPlainName(flag.name)) return base::failf("flag -{} cannot be completed: not a plain name", flag.name);
    groups.all += (groups.all.empty() ? "--" : " --") + flag.name;
    auto value = std::find_if(std::begin(kValues), std::end(kValues), [&](const valueOfFlag& v) { return v.flag == flag.name; });
    // An empty placeholder marks a flag as boolean. This is tested before the kind, so it wins
    // even if kValues lists the flag.
    if (flag.placeholder.empty()) {
      groups.booleans.push_back(flag.name);
    } else if (value == std::end(kValues)) {
      groups.freeText.push_back(flag.name);
    } else if (value->kind == valueKind::file) {
      groups.files.push_back(flag.name);
    } else if (value->kind == valueKind::directory) {
      groups.directories.push_back(flag.name);
    } else {
      groups.programs.push_back(flag.name);
    }
  }
  // Catches a flag that was renamed or removed in the agent while its entry stayed in kValues.
  for (const auto& value : kValues) {
    bool known = std::any_of(agentFlags.begin(), agentFlags.end(), [&](const flagDoc& f) { return f.name == value.flag; });
    if (!known) return base::failf("completion names unknown flag -{}", value.flag);
  }
  return groups;
}

// Completes the word under the cursor from $flags, after the value of the
// flag before it.
std::string flagCompletion(const flagGroups& groups) {
  std::string out = "    case $prev in\n";
  auto arm = [&out](const std::vector<std::string_view>& names, std::string_view action) {
    // A group without flags gets no arm, because an arm with an empty pattern would be a shell
    // syntax error.
    if (!names.empty()) out += fmt::format("        {})\n            {}\n            ;;\n", pattern(names), action);
  };
  arm(groups.files, "_filedir\n            return");
  arm(groups.directories, "_filedir -d\n            return");
  arm(groups.programs, "COMPREPLY=($(compgen -c -- \"$cur\"))\n            return");
  // A boolean takes its value only as --flag=value, where _init_completion -s sets split to true.
  // Without the equals sign the arm falls through, and the next word is completed as another flag.
  arm(groups.booleans,
      "if [[ $split == true ]]; then\n"
      "                COMPREPLY=($(compgen -W 'true false' -- \"$cur\"))\n"
      "                return\n"
      "            fi");
  arm(groups.freeText, "return");
  // Reached when no arm returned. If split is still true, the word is the value of a flag no arm
  // knows, so nothing is offered. Otherwise a word such as -s gets the one-dash list, in which
  // "--a --b" has become "-a -b", and any other word gets the two-dash list.
  out +=
      "    esac\n"
      "    [[ $split == true ]] && return\n"
      "    # Each flag takes one dash or two.\n"
      "    if [[ $cur == -* && $cur != --* ]]; then\n"
      "        COMPREPLY=($(compgen -W \"${flags//--/-}\" -- \"$cur\"))\n"
      "    else\n"
      "        COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
      "    fi\n";
  return out;
}

// Shell function names conventionally avoid dashes: ondrel-agentctl gives _ondrel_agentctl.
std::string functionName(std::string_view program) {
  std::string name = "_" + std::string(program);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

std::string script(std::string_view program, std::string_view tables, std::string_view body) {
  const std::string function = functionName(program);
  // The numbered arguments let the program and function names appear twice. Doubled braces print
  // as one, while braces inside the inserted body are left alone. The && registers the function
  // only once it is defined.
  return fmt::format(
      "# bash completion for {0}, written by ondrel-flagdoc from {1}.\n"
      "\n"
      "{2}() {{\n"
      "    local cur prev words cword split\n"
      "    _init_completion -s || return\n"
      "\n"
      "{3}"
      "}} &&\n"
      "    complete -F {2} {0}\n",
      program, tables, function, body);
}

}  // namespace

base::Result<std::string> renderAgentCompletion(std::span<const flagDoc> agentFlags) {
  auto groups = groupFlags(agentFlags);
  if (!groups) return base::fail(groups.error());
  // The flags variable must be set before the completion code that reads it. Its single quotes
  // hold because groupFlags admits only plain names.
  return script("ondrel-server-agent", "the agent's flag table",
                fmt::format("    local flags='{}'\n{}", groups->all, flagCompletion(*groups)));
}

base::Result<std::string> renderAgentctlCompletion(std::span<const agentctl::commandDescription> commands,
                                                   std::span<const flagDoc> agentFlags) {
  auto groups = groupFlags(agentFlags);
  if (!groups) return base::fail(groups.error());
  std::string names, arms;
  for (const auto& command : commands) {
    if (!isPlainName(command.name)) return base::failf("command {} cannot be completed: not a plain name", command.name);
    // The trailing space separates the names from each other and from the "help" that the template
    // adds last.
    names += std::string(command.name) + " ";
    std::string options;
    for (const auto& option : command.options) {
      if (!isPlainName(option.name)) return base::failf("option --{} cannot be completed: not a plain name", option.name);
      // The leading space lets the options be appended straight to the agent flags already in the
      // shell variable.
      options += fmt::format(" --{}", option.name);
    }
    arms += fmt::format("        {})\n", command.name);
    if (!options.empty()) arms += fmt::format("            flags+='{}'\n", options);
    arms += "            ;;\n";
  }
  // Word 1 is the command. For later words the command's arm adds its options to flags before the
  // shared part reads them, so the order here matters. An unknown command, or help, returns
  // without offers. Shell braces are doubled in this template because fmt reads it.
  std::string body = fmt::format(
      "    if ((cword == 1)); then\n"
      "        COMPREPLY=($(compgen -W '{}help' -- \"$cur\"))\n"
      "        return\n"
      "    fi\n"
      "    local flags='{}'\n"
      "    case ${{words[1]}} in\n"
      "{}"
      "        *)\n"
      "            return\n"
      "            ;;\n"
      "    esac\n"
      "{}",
      names, groups->all, arms, flagCompletion(*groups));
  return script("ondrel-agentctl", "its command table and the agent's flag table", body);
}

}  // namespace flagdoc
