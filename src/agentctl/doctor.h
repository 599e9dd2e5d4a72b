// `ondrel-agentctl doctor`: whether this host can run the agent with the
// settings it is given, one verdict per check, each failure with its next
// step. It reads and probes; it changes nothing.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace agentctl {

enum class verdict { ok, warn, fail };

struct checkResult {
  std::string name;
  verdict outcome = verdict::ok;
  std::string detail;
  std::string nextStep;  // set for every failure, and for warnings that have one
};

// What the checks learn from the host itself rather than from the settings;
// tests replace it.
struct doctorHost {
  std::function<uid_t()> effectiveUser = [] { return ::geteuid(); };
  std::function<base::Time()> now = [] { return base::Time::nowUTC(); };
  // The proxy variables, as the agent reads them.
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::string sysRoot = "/sys";    // /sys/module/wireguard
  std::string procRoot = "/proc";  // /proc/sys/net/ipv4/ip_forward
  // No single check waits longer than this.
  base::Duration timeLimit = std::chrono::seconds(10);
};

// Without agent flags the settings come from the packaged environment file,
// and so do the proxy variables, which the unit passes to the agent from
// there; this shell's own are the fallback.
base::Status takeProxyVariablesFrom(const std::string& environmentFile, doctorHost& host);

std::vector<checkResult> runDoctorChecks(const agent::config& cfg, const doctorHost& host);

bool anyFailed(const std::vector<checkResult>& checks);

// One line per check: "ok    name: detail", then " -> next step" when there
// is one. Colour only when asked (the output is a terminal).
std::string renderDoctorText(const std::vector<checkResult>& checks, bool colour);

}  // namespace agentctl
