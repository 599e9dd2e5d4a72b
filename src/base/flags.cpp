/*
 * Registers typed command-line flags, parses arguments into the caller's variables and renders the
 * help text. A flag's type lives in the variant of target pointers, and small visitors pick the
 * conversion, text form, zero text and placeholder for it. Registration goes through add, which
 * snapshots the default as text; parse then looks names up in the same map, writes through the
 * pointers and records the names it met for isSet. usage and describe read the snapshots, so
 * parsing does not alter what they show.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace base::flags {
namespace {

// Matches whole spellings, so mixed forms such as "tRUE" and the empty string give nullopt, not
// false.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Stores one command-line value; false when the text does not parse.
struct ValueSetter {
  // Borrowed text: the setter lives just for one visit, and targets that keep the text copy it.
  std::string_view text;
  bool operator()(std::string* target) const {
    target->assign(text);
    return true;
  }
  bool operator()(bool* target) const {
    const std::optional<bool> value = parseBool(text);
    // The target keeps its earlier value when the text does not parse.
    if (value) *target = *value;
    return value.has_value();
  }
  bool operator()(Duration* target) const {
    const Result<Duration> value = parseDuration(text);
    if (value) *target = *value;
    return value.has_value();
  }
  bool operator()(std::vector<std::string>* target) const {
    target->emplace_back(text);
    return true;
  }
};

// add runs this once at registration to turn the target's current value into the default text.
struct TextOf {
  std::string operator()(const std::string* value) const { return *value; }
  std::string operator()(const bool* value) const { return *value ? "true" : "false"; }
  std::string operator()(const Duration* value) const { return formatDuration(*value); }
  std::string operator()(const std::vector<std::string>* value) const { return join(*value, ","); }
};

// The text form of each type's zero value: a default equal to it is not shown.
struct ZeroTextOf {
  std::string_view operator()(const std::string*) const { return ""; }
  std::string_view operator()(const bool*) const { return "false"; }
  // Compared as a string with the output of TextOf, so it has to match what formatDuration writes
  // for zero; otherwise a zero default would appear in the help.
  std::string_view operator()(const Duration*) const { return "0s"; }
  std::string_view operator()(const std::vector<std::string>*) const { return ""; }
};

// The placeholder shown after the flag name; booleans take none.
struct TypeNameOf {
  std::string_view operator()(const std::string*) const { return "string"; }
  std::string_view operator()(const bool*) const { return ""; }
  std::string_view operator()(const Duration*) const { return "duration"; }
  std::string_view operator()(const std::vector<std::string>*) const { return "value"; }
};

// A name in back quotes in the help text ("load `file`") replaces the type
// placeholder; the quotes themselves are dropped from the help.
std::pair<std::string, std::string> unquoteUsage(std::string_view help, std::string_view typeName) {
  // "load `file` now" yields the name "file" and the help "load file now". Only the first pair
  // counts, and a lone back quote leaves the help as it was, with typeName as placeholder.
  const size_t open = help.find('`');
  if (open != std::string_view::npos) {
    const size_t close = help.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string name(help.substr(open + 1, close - open - 1));
      std::string text(help.substr(0, open));
      text.append(name).append(help.substr(close + 1));
      return {std::move(name), std::move(text)};
    }
  }
  return {std::string(typeName), std::string(help)};
}

// Continuation lines get the same indent that usage() puts before the first help line, so "a\nb"
// prints as two aligned lines.
void appendIndented(std::string& out, std::string_view help) {
  for (char c : help) {
    out.push_back(c);
    if (c == '\n') out += "    \t";
  }
}

[[noreturn]] void registrationFault(std::string_view what, std::string_view name) {
  // The views need not end in a null character, so the precision arguments bound what is printed.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(name.size()),
               name.data());
  std::abort();
}

ParseResult failed(std::string message) {
  return ParseResult{.status = ParseStatus::Failed, .rest = {}, .error = std::move(message)};
}

}  // namespace

void FlagSet::addString(std::string* target, std::string_view name, std::string defaultValue,
                        std::string_view help) {
  *target = std::move(defaultValue);
  // The default must already be in *target here, because add reads it from there to form the
  // default text.
  add(name, help, target);
}

void FlagSet::addBool(bool* target, std::string_view name, bool defaultValue, std::string_view help) {
  *target = defaultValue;
  add(name, help, target);
}

void FlagSet::addDuration(Duration* target, std::string_view name, Duration defaultValue, std::string_view help) {
  *target = defaultValue;
  add(name, help, target);
}

void FlagSet::addStringList(std::vector<std::string>* target, std::string_view name, std::string_view help) {
  // Nothing is cleared first: entries already in the list stay and become the default text, joined
  // with commas.
  add(name, help, target);
}

void FlagSet::add(std::string_view name, std::string_view help, Target target) {
  // Such names could never be matched: parse strips the leading dashes, rejects a further one and
  // cuts the name at the first '='.
  if (name.empty() || name.front() == '-' || name.find('=') != std::string_view::npos) {
    registrationFault("flag has a bad name", name);
  }
  Flag flag{std::string(help), std::visit(TextOf{}, target), target};
  // emplace leaves an existing entry alone and reports false, which is how a duplicate name is
  // caught.
  if (!flags_.emplace(std::string(name), std::move(flag)).second) registrationFault("flag redefined", name);
}

ParseResult FlagSet::parse(std::span<const std::string> args) {
  // Only the record of met flags starts afresh. Targets keep their values, so a second parse on
  // the same set builds on the first, and lists go on growing.
  set_.clear();
  size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag; a lone "-" is one too
    if (arg == "--") {
      ++next;
      break;
    }
    // One or two dashes are stripped, so "-state" and "--state" look up the same name; a third
    // dash is a syntax error.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failed(fmt::format("bad flag syntax: {}", arg));
    ++next;

    std::optional<std::string_view> value;
    // The first '=' splits: "--state=a=b" gives the name "state" and the value "a=b".
    if (const size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const auto found = flags_.find(name);
    if (found == flags_.end()) {
      // Tested after the lookup has failed, so a registered "h" or "help" wins over the built-in
      // meaning.
      if (name == "h" || name == "help") return ParseResult{.status = ParseStatus::HelpRequested};
      return failed(fmt::format("flag provided but not defined: -{}", name));
    }
    const Target& target = found->second.target;
    // Recorded before the value is converted, so a flag whose value is then rejected still counts
    // as met.
    set_.insert(found->first);

    if (std::holds_alternative<bool*>(target)) {
      // A boolean never takes the next argument: "-v false" leaves "false" as the first non-flag.
      if (!std::visit(ValueSetter{value.value_or("true")}, target)) {
        // Dereferencing value is valid here: a bare flag uses "true", which always parses, so a
        // failure means text followed an '='.
        return failed(fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name));
      }
      continue;
    }
    // Absent differs from empty: "--state=" carries an empty value and does not consume the next
    // argument.
    if (!value) {
      if (next == args.size()) return failed(fmt::format("flag needs an argument: -{}", name));
      // Taken whatever it looks like, so "-state -executor" stores "-executor" as the state.
      value = args[next++];
    }
    if (!std::visit(ValueSetter{*value}, target)) {
      return failed(fmt::format("invalid value {} for flag -{}: parse error", quote(*value), name));
    }
  }
  // next is the index of the first unread argument: for "-executor run" it is 1, and rest becomes
  // {"run"}.
  return ParseResult{.status = ParseStatus::Ok, .rest = {args.begin() + static_cast<ptrdiff_t>(next), args.end()}};
}

std::vector<FlagSet::Description> FlagSet::describe() const {
  std::vector<Description> out;
  out.reserve(flags_.size());
  for (const auto& [name, flag] : flags_) {
    auto [placeholder, help] = unquoteUsage(flag.help, std::visit(TypeNameOf{}, flag.target));
    // Must apply the same zero test as usage(), or the two would disagree on which defaults are
    // shown.
    const bool isZero = flag.defaultText == std::visit(ZeroTextOf{}, flag.target);
    out.push_back(Description{.name = name,
                              .placeholder = std::move(placeholder),
                              .help = std::move(help),
                              .defaultText = isZero ? "" : flag.defaultText,
                              .isString = std::holds_alternative<std::string*>(flag.target)});
  }
  return out;
}

bool FlagSet::isSet(std::string_view name) const { return set_.find(name) != set_.end(); }

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    const auto [placeholder, help] = unquoteUsage(flag.help, std::visit(TypeNameOf{}, flag.target));
    std::string entry = "  -" + name;
    if (!placeholder.empty()) entry.append(" ").append(placeholder);
    // A one-letter flag without a placeholder keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    appendIndented(entry, help);
    // Both sides are text: a heartbeat registered as 60s compares "1m0s" with "0s" and is shown,
    // while false against "false" is left out.
    if (flag.defaultText != std::visit(ZeroTextOf{}, flag.target)) {
      const bool isString = std::holds_alternative<std::string*>(flag.target);
      entry += fmt::format(" (default {})", isString ? quote(flag.defaultText) : flag.defaultText);
    }
    out.append(entry).append("\n");
  }
  return out;
}

}  // namespace base::flags
