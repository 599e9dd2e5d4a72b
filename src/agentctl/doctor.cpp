#include "agentctl/doctor.h"

#include <algorithm>

#include "agentctl/doctor_checks.h"

namespace agentctl {
namespace {

void append(std::vector<checkResult>& to, std::vector<checkResult> more) {
  std::move(more.begin(), more.end(), std::back_inserter(to));
}

const char* label(verdict outcome) {
  switch (outcome) {
    case verdict::ok: return "ok  ";
    case verdict::warn: return "warn";
    case verdict::fail: return "fail";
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

std::vector<checkResult> runDoctorChecks(const agent::config& cfg, const doctorHost& host) {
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

std::string renderDoctorText(const std::vector<checkResult>& checks) {
  std::string out;
  for (const auto& check : checks) {
    out += std::string(label(check.outcome)) + "  " + check.name + ": " + check.detail;
    if (!check.nextStep.empty()) out += " -> " + check.nextStep;
    out += "\n";
  }
  return out;
}

}  // namespace agentctl
