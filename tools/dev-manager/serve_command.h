// "ondrel-dev-manager serve": runs the dev Manager until SIGINT or SIGTERM.
#pragma once

#include <span>
#include <string>

namespace devmanager {

// args: everything after "serve". Returns the exit status.
int runServe(std::span<const std::string> args);

}  // namespace devmanager
