// Fakes for the operations tests: a host-program runner that records what
// it was asked to run and answers from a script.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/proc.h"

namespace operations::testing {

class RecordingRunner final : public base::proc::Runner {
 public:
  using Answer = std::function<base::proc::Outcome(const base::proc::Options&)>;

  // Without an answer every command succeeds with empty output.
  explicit RecordingRunner(Answer answer = {}) : answer_(std::move(answer)) {}

  base::proc::Outcome run(const base::proc::Options& options) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(options.argv);
    }
    if (answer_) return answer_(options);
    base::proc::Outcome outcome;
    outcome.exitCode = 0;
    return outcome;
  }

  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

// A context generous enough for any one operation under test.
inline base::ContextPtr testContext() {
  return base::Context::withTimeout(base::Context::background(), std::chrono::seconds(20));
}

}  // namespace operations::testing
