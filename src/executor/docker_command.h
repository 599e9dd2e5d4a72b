// Runs the Docker command-line client for the executor: an argument list,
// a time limit that kills it, standard output and error kept apart and cut
// at 131072 bytes with a marker.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/proc.h"
#include "base/timeutil.h"

namespace executor {

// The configured client program and the runner that starts it (tests hand
// in a fake runner).
struct dockerProgram {
  std::string binary;
  std::shared_ptr<base::proc::Runner> runner;
};

// Standard output on success; on failure "docker <first argument> failed:
// <cause>: <trimmed stderr, or stdout when stderr is blank>", the cause kept
// for kind queries (a kill at the limit reads "context deadline exceeded").
base::Result<std::string> dockerWithTimeout(const dockerProgram& docker, const base::ContextPtr& ctx,
                                            base::Duration limit, const std::vector<std::string>& arguments);

// True when Docker's failure text says that the named container or image
// does not exist.
bool dockerObjectNotFound(const base::Error& err);
bool dockerObjectNotFound(const base::Status& status);

}  // namespace executor
