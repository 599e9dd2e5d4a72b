// Command-line flags: "-name value", "--name=value", bare booleans ("-v",
// "-v=false"), "--" ending the flags, parsing stopping at the first argument
// that is not a flag. Errors and the usage text use the wording that
// operators of Go-style command lines know.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/timeutil.h"

namespace base::flags {

enum class ParseStatus {
  Ok,
  HelpRequested,  // -h, -help, --h or --help, unless defined as flags
  Failed,
};

struct ParseResult {
  ParseStatus status = ParseStatus::Ok;
  std::vector<std::string> rest;  // Ok: the arguments after the flags
  std::string error;              // Failed: e.g. "flag provided but not defined: -x"
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each registration stores the default in *target at once; parsing then
  // overwrites it. Targets must outlive the FlagSet. Registering a name twice
  // is a programming error and aborts.
  void addString(std::string* target, std::string_view name, std::string defaultValue, std::string_view help);
  void addBool(bool* target, std::string_view name, bool defaultValue, std::string_view help);
  void addDuration(Duration* target, std::string_view name, Duration defaultValue, std::string_view help);
  // Repeatable: each occurrence appends its argument to *target, after any
  // entries already there.
  void addStringList(std::vector<std::string>* target, std::string_view name, std::string_view help);

  // args excludes the program name. On failure the targets may be partly set.
  ParseResult parse(std::span<const std::string> args);

  // Whether the last parse met the flag on the command line. Lets a caller
  // fill in a default that must not be shown in the usage text (a secret).
  bool isSet(std::string_view name) const;

  // "Usage of <program>:\n" and an entry per flag, sorted by name. Callers
  // print it after a parse error (exit status 2) or for help (status 0).
  std::string usage() const;

  // One flag as usage() shows it, for documentation generated from the same
  // registrations (the manual page, the README's table).
  struct Description {
    std::string name;
    std::string placeholder;  // "string", "duration", "value" or a back-quoted name; empty for booleans
    std::string help;         // back quotes removed, as in usage()
    std::string defaultText;  // empty when the default is the type's zero value
    bool isString = false;    // usage() quotes a string default
  };
  // Sorted by name, as usage() lists them.
  std::vector<Description> describe() const;

 private:
  using Target = std::variant<std::string*, bool*, Duration*, std::vector<std::string>*>;
  struct Flag {
    std::string help;
    std::string defaultText;  // the value's text form at registration
    Target target;
  };

  void add(std::string_view name, std::string_view help, Target target);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> set_;
};

}  // namespace base::flags
