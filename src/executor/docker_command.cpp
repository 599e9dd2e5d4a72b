/*
 * Runs one docker command through the configured runner and turns a failed outcome into an error
 * that carries Docker's own words. dockerObjectNotFound later searches that message text, so the
 * wording built here is what callers rely on to tell a missing object from other failures.
 */
#include "executor/docker_command.h"

#include "base/strings.h"
#include "domain/docker_cli.h"

namespace executor {

base::Result<std::string> dockerWithTimeout(const dockerProgram& docker, const base::ContextPtr& ctx,
                                            base::Duration limit, const std::vector<std::string>& arguments) {
  base::proc::Options options;
  options.argv.reserve(arguments.size() + 1);
  options.argv.push_back(docker.binary);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.ctx = ctx;
  options.timeLimit = limit;
  options.outputMode = base::proc::OutputMode::Separate;
  options.outputCap = domain::docker::kExecutorOutputCap;
  options.truncationMarker = true;
  auto outcome = docker.runner->run(options);
  if (outcome.status) return std::move(outcome.output);
  std::string_view detail = base::trimSpace(outcome.errorOutput);
  if (detail.empty()) detail = base::trimSpace(outcome.output);
  // An empty argument list has no first element to name, so the message says "docker command
  // failed".
  std::string command = arguments.empty() ? "command" : arguments.front();
  return base::fail(
      base::Error::withCause(fmt::format("docker {} failed: {}: {}", command, outcome.status.error().message(), detail),
                             outcome.status.error()));
}

bool dockerObjectNotFound(const base::Error& err) {
  // The message is lowered but the table entries are not, so an entry needs to be lower case to
  // match.
  std::string text = base::toLowerASCII(err.message());
  for (auto missing : domain::docker::kMissingObjectTexts) {
    if (text.find(missing) != std::string::npos) return true;
  }
  return false;
}

// A success status holds no error, so it is tested before error() is read.
bool dockerObjectNotFound(const base::Status& status) { return !status && dockerObjectNotFound(status.error()); }

}  // namespace executor
