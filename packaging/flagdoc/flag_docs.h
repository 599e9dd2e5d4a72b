// What the manual page and the README say about each flag, taken from the
// agent's own flag registrations so that the documentation cannot drift from
// the program.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace flagdoc {

struct environmentVariable {
  std::string_view name;
  std::string_view flag;  // the flag whose value it supplies when the flag is absent; empty for none
  std::string_view description;
};

// Every variable the agent reads: those that supply flags first.
std::span<const environmentVariable> environmentVariables();

struct flagDoc {
  std::string name;
  std::string placeholder;  // empty for booleans
  std::string help;
  std::string defaultValue;  // literal default; empty when there is none
  std::string defaultNote;   // a default that depends on the machine, in words
  std::string environment;   // variable that supplies the value when the flag is absent
  bool isString = false;
};

// Sorted by name. Registered in an empty environment, so no secret and
// nothing of the building machine reaches the documentation.
base::Result<std::vector<flagDoc>> agentFlagDocs();

// The literal default of a flag, for text that names the agent's paths.
base::Result<std::string> defaultOf(std::span<const flagDoc> docs, std::string_view flag);

}  // namespace flagdoc
