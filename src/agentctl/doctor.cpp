/*
 * Runs the doctor's groups of checks and turns their verdicts into a printed report and a
 * pass-or-fail answer. runDoctorChecks joins the groups' results in print order and hands the
 * agent state that the identity checks load on to the Manager checks. A caller that wants the
 * proxy variables of an environment file must call takeProxyVariablesFrom on the host before the
 * checks run, since they look the proxy up through host.getenv.
 */
#include "agentctl/doctor.h"

#include <algorithm>

#include "agentctl/doctor_checks.h"
#include "agentctl/environment_file.h"
#include "agentctl/text_table.h"

namespace agentctl {
namespace {

void append(std::vector<checkResult>& to, std::vector<checkResult> more) {
  std::move(more.begin(), more.end(), std::back_inserter(to));
}

std::string label(verdict outcome, bool colour) {
  switch (outcome) {
    case verdict::ok: return paint("ok  ", tone::good, colour);
    case verdict::warn: return paint("warn", tone::warning, colour);
    case verdict::fail: return paint("fail", tone::bad, colour);
  }
  return "?   ";
}

}  // namespace

checkResult okCheck(std::string name, std::string detail) {
  return {std::move(name), verdict::ok, std::move(detail), {}};
}

checkResult warnCheck(std::string name, std::string detail, std::string nextStep) {
  return {std::move(name), verdict::warn, std::move(detail), std::move(nextStep)};
}

checkResult failCheck(std::string name, std::string detail, std::string nextStep) {
  return {std::move(name), verdict::fail, std::move(detail), std::move(nextStep)};
}

base::Status takeProxyVariablesFrom(const std::string& environmentFile, doctorHost& host) {
  auto variables = proxyVariablesFromEnvironmentFile(environmentFile);
  if (!variables) return base::fail(variables.error());
  // The right-hand side is built before the assignment, so `fallback` holds the lookup the host
  // had until now. A name found in the file wins, whatever its value.
  host.getenv = [fromFile = std::move(*variables), fallback = host.getenv](const char* name) {
    if (auto found = fromFile.find(name); found != fromFile.end()) return std::optional<std::string>(found->second);
    return fallback ? fallback(name) : std::nullopt;
  };
  return {};
}

std::vector<checkResult> runDoctorChecks(const agent::config& cfg, const doctorHost& host) {
  // checkIdentity fills this and checkManager reads it, so the identity checks must run first. It
  // stays empty when the state file cannot be loaded.
  std::optional<agent::agentState> state;
  std::vector<checkResult> checks = checkIdentity(cfg, host, state);
  append(checks, checkManager(cfg, host, state));
  append(checks, checkHostPrograms(cfg, host));
  append(checks, checkStorage(cfg, host));
  return checks;
}

bool anyFailed(const std::vector<checkResult>& checks) {
  return std::any_of(checks.begin(), checks.end(), [](const auto& c) { return c.outcome == verdict::fail; });
}

std::string renderDoctorText(const std::vector<checkResult>& checks, bool colour) {
  std::string out;
  for (const auto& check : checks) {
    // Details quote programs, proxies and the Manager: their text is escaped.
    out += label(check.outcome, colour) + "  " + check.name + ": " + printable(check.detail);
    if (!check.nextStep.empty()) out += " -> " + printable(check.nextStep);
    out += "\n";
  }
  return out;
}

}  // namespace agentctl
