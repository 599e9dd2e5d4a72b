/*
 * Picks the first relay in preference order whose health is fresh and remembers it per domain,
 * leaving the remembered one only once the hold-down since that domain's last switch is over. A
 * switch updates the active relay, its time and the event queue under one lock, so a drain sees
 * the whole switch or none of it. The queue is shared by the domains and drained for one at a
 * time.
 */
#include "networkagent/relay_selector.h"

#include <algorithm>

namespace networkagent {

size_t rank(const std::vector<std::string>& order, const std::string& attachmentId) {
  return static_cast<size_t>(std::find(order.begin(), order.end(), attachmentId) - order.begin());
}

std::string relaySelector::decide(const std::vector<std::string>& order,
                                  const std::map<std::string, relayHealth>& health, const base::Time& now,
                                  const std::string& domainId) {
  std::lock_guard lock(mu_);
  std::string candidate;
  for (const auto& id : order) {
    auto found = health.find(id);
    // A relay with no health entry counts as not fresh.
    if (found != health.end() && found->second.fresh) {
      candidate = id;
      break;
    }
  }
  std::string first = order.empty() ? std::string() : order.front();

  auto recorded = activeByDomain_.find(domainId);
  if (recorded == activeByDomain_.end()) {
    // The first choice is no switch: no event, and no hold-down after it.
    std::string active = candidate.empty() ? first : candidate;
    activeByDomain_.emplace(domainId, active);
    return active;
  }
  // The record is empty when the first decision had an empty order; the present first choice then
  // stands in for it.
  std::string active = recorded->second.empty() ? first : recorded->second;
  if (candidate.empty() || candidate == active) return active;  // no relay healthy keeps the active one
  auto switched = switchedAtByDomain_.find(domainId);
  // The hold-down applies even if the active relay is unhealthy. With 60 s and a switch at 10, a
  // decision at 69 stays and one at 70 may switch.
  if (switched != switchedAtByDomain_.end() && now.sub(switched->second) < holdDown_) return active;

  // An active relay no longer in the order ranks as the order's length, behind any candidate, so
  // leaving it is reported as a recovery.
  const char* reason = rank(order, active) < rank(order, candidate) ? kReasonPrimaryUnhealthy : kReasonPrimaryRecovered;
  events_.push_back({domainId, active, candidate, reason, now});
  recorded->second = candidate;
  switchedAtByDomain_[domainId] = now;
  return candidate;
}

std::vector<RelayFailoverEvent> relaySelector::drainEventsByDomain(const std::string& domainId) {
  std::lock_guard lock(mu_);
  std::vector<RelayFailoverEvent> drained;
  std::deque<RelayFailoverEvent> kept;
  for (auto& event : events_) {
    if (event.DomainID == domainId) {
      drained.push_back(std::move(event));
    } else {
      kept.push_back(std::move(event));
    }
  }
  events_ = std::move(kept);
  return drained;
}

}  // namespace networkagent
