/*
 * Answers commands in place of the host's programs. run() joins the words into a line and takes
 * its answer from the newest matching rule, else from the WireGuard model for wg, else plain
 * success. One mutex guards the rules, the record of calls and the hold state. A test that holds a
 * command calls holdFirst(), starts the command on another thread, then calls waitUntilHeld() and
 * release().
 */
#include "networkagent/testing/fake_tools.h"

#include <algorithm>

namespace networkagent::testing {

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

void fakeTools::answer(std::string prefix, int exitCode, std::string output) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(prefix), exitCode, std::move(output)});
}

void fakeTools::forget(const std::string& prefix) {
  std::lock_guard lock(mu_);
  std::erase_if(rules_, [&](const rule& r) { return r.prefix == prefix; });
}

void fakeTools::holdFirst(std::string prefix) {
  std::lock_guard lock(mu_);
  holdPrefix_ = std::move(prefix);
  hold_ = holdState::armed;
}

void fakeTools::waitUntilHeld() {
  std::unique_lock lock(mu_);
  // Released counts too, so a waiter that wakes only after release() does not wait on.
  holdChanged_.wait(lock, [&] { return hold_ == holdState::holding || hold_ == holdState::released; });
}

void fakeTools::release() {
  std::lock_guard lock(mu_);
  hold_ = holdState::released;
  holdChanged_.notify_all();
}

base::proc::Outcome fakeTools::run(const base::proc::Options& options) {
  observer watcher;
  base::proc::Outcome outcome;
  {
    std::unique_lock lock(mu_);
    std::string line = joined(options.argv);
    // Searches from the newest rule back. The match is by characters, not words, so a later rule
    // for "wg" hides an earlier one for "wg show".
    auto found =
        std::find_if(rules_.rbegin(), rules_.rend(), [&](const rule& r) { return line.starts_with(r.prefix); });
    if (found != rules_.rend()) {
      outcome.output = found->output;
      outcome.exitCode = found->exitCode;
      outcome.pid = 1;
      if (found->exitCode != 0) outcome.status = base::fail(base::errorf("exit status {}", found->exitCode));
    } else if (wireGuard_ && !options.argv.empty() && options.argv[0] == "wg") {
      outcome = wireGuard_->run(options.argv);
    } else {
      outcome.exitCode = 0;
      outcome.pid = 1;
    }
    // The outcome is already filled in, so changes made during the hold do not reach it. Waiting
    // gives up mu_, which lets other commands run and release() take the lock. Leaving the armed
    // state means that only one command stops.
    if (hold_ == holdState::armed && line.starts_with(holdPrefix_)) {
      hold_ = holdState::holding;
      holdChanged_.notify_all();
      holdChanged_.wait(lock, [&] { return hold_ == holdState::released; });
    }
    // Recorded when it answers, so a held command comes after what ran meanwhile.
    calls_.push_back(options.argv);
    // Copied under the lock but called after it, so that the observer can itself call calls() or
    // answer() without a deadlock.
    watcher = observer_;
  }
  if (watcher) watcher(options.argv);
  if (options.outputMode == base::proc::OutputMode::Combined && !outcome.errorOutput.empty()) {
    outcome.output += outcome.errorOutput;
    outcome.errorOutput.clear();
  }
  return outcome;
}

std::vector<std::string> fakeTools::calls() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (const auto& argv : calls_) lines.push_back(joined(argv));
  return lines;
}

std::vector<std::vector<std::string>> fakeTools::argumentLists() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void fakeTools::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace networkagent::testing
