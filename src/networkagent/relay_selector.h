// Which relay carries a network domain's subnets: the most preferred healthy
// relay, with switches damped by a hold-down and each switch queued as an
// event for the next report to the Manager. Kept in memory only.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/timeutil.h"

namespace networkagent {

inline constexpr const char* kReasonPrimaryUnhealthy = "primary_unhealthy";
inline constexpr const char* kReasonPrimaryRecovered = "primary_recovered";

struct RelayFailoverEvent {
  std::string DomainID;
  std::string FromID;
  std::string ToID;
  std::string Reason;
  base::Time At;
};

struct relayHealth {
  std::string attachmentID;
  bool fresh = false;  // the relay's latest handshake is fresh
};

class relaySelector {
 public:
  explicit relaySelector(base::Duration holdDown = std::chrono::seconds(60)) : holdDown_(holdDown) {}

  // The attachment id of the relay to use for the domain now.
  std::string decide(const std::vector<std::string>& order, const std::map<std::string, relayHealth>& health,
                     const base::Time& now, const std::string& domainId);
  // The domain's queued events, oldest first; they leave the queue.
  std::vector<RelayFailoverEvent> drainEventsByDomain(const std::string& domainId);

 private:
  base::Duration holdDown_;
  std::mutex mu_;
  std::map<std::string, std::string> activeByDomain_;
  std::map<std::string, base::Time> switchedAtByDomain_;
  std::deque<RelayFailoverEvent> events_;
};

// The id's index in the order, or the order's length when it is absent.
size_t rank(const std::vector<std::string>& order, const std::string& attachmentId);

}  // namespace networkagent
