// A stand-in for the host programs: records every argument list and answers
// with success and no output unless a rule says otherwise.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/proc.h"
#include "networkagent/testing/fake_wireguard.h"

namespace networkagent::testing {

class fakeTools final : public base::proc::Runner {
 public:
  // Called with the argument list before answering, e.g. to look at a file it names.
  using observer = std::function<void(const std::vector<std::string>& argv)>;

  // Commands whose words, joined by spaces, begin with `prefix` exit with
  // `exitCode` and print `output`. Later rules win.
  void answer(std::string prefix, int exitCode, std::string output = {});
  void forget(const std::string& prefix);
  void watch(observer fn) { observer_ = std::move(fn); }
  // From now on wg commands that no rule answers go to a model of what the
  // interfaces hold. Tests change the model only while no command runs.
  fakeWireGuard& modelWireGuard() {
    std::lock_guard lock(mu_);
    wireGuard_.emplace();
    return *wireGuard_;
  }
  fakeWireGuard& wireGuard() { return *wireGuard_; }

  // The first later command that begins with `prefix` stops after it ran,
  // before it answers, until release(); waitUntilHeld() returns once it
  // stopped. Its answer is what it read when it ran.
  void holdFirst(std::string prefix);
  void waitUntilHeld();
  void release();

  base::proc::Outcome run(const base::proc::Options& options) override;

  // Every command so far, its words joined by spaces.
  std::vector<std::string> calls() const;
  std::vector<std::vector<std::string>> argumentLists() const;
  void clear();

 private:
  struct rule {
    std::string prefix;
    int exitCode;
    std::string output;
  };

  enum class holdState { none, armed, holding, released };

  mutable std::mutex mu_;
  std::condition_variable holdChanged_;
  holdState hold_ = holdState::none;
  std::string holdPrefix_;
  std::vector<rule> rules_;
  std::vector<std::vector<std::string>> calls_;
  observer observer_;
  std::optional<fakeWireGuard> wireGuard_;
};

// The words joined by spaces.
std::string joined(const std::vector<std::string>& words);

}  // namespace networkagent::testing
