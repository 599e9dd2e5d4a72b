/*
 * Runs one host program under a time limit and folds a failed run into a single error.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fsx.h"
#include "base/strings.h"
#include "networkagent/agent.h"

namespace networkagent {

base::Result<std::string> Agent::command(const base::ContextPtr& ctx, const std::string& program,
                                         const std::vector<std::string>& args) {
  // The limit is derived from the caller's context, so the run ends at whichever comes first, the
  // caller's cancellation or toolTimeLimit.
  base::ContextPtr limited = base::Context::withTimeout(ctx, seams_.toolTimeLimit);
  base::proc::Options options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.ctx = limited;
  options.outputMode = base::proc::OutputMode::Combined;
  options.outputCap = kToolOutputCap;
  options.truncationMarker = true;

  base::proc::Outcome outcome = seams_.runner->run(options);
  if (outcome.status) return std::move(outcome.output);
  // A kill at the limit or on cancellation reads as the context's reason.
  base::Error cause = limited->err().value_or(outcome.status.error());
  // For /usr/sbin/wg with the arguments show wg0 this reads "wg show wg0 failed: reason: output".
  // Arguments are quoted whole, so a secret must not be passed as one. The message is built before
  // cause is moved from below.
  std::string message = fmt::format("{} {} failed: {}: {}", base::fsx::baseName(program), fmt::join(args, " "),
                                    cause.message(), base::trimSpace(outcome.output));
  return base::fail(base::Error::withCause(std::move(message), std::move(cause)));
}

}  // namespace networkagent
