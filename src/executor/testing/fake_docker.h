// An in-memory Docker engine behind the runner seam: it answers the
// executor's argument lists like the real client (inspect JSON, "No such
// object" failures, ps listings) and records every call.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/proc.h"

namespace executor::testing {

struct fakeContainer {
  std::string id;
  std::string status = "running";
  std::map<std::string, std::string> labels;
  std::vector<std::string> runArguments;
  std::string environment;  // the env file's content when it was created
};

class FakeDocker final : public base::proc::Runner {
 public:
  base::proc::Outcome run(const base::proc::Options& options) override;

  // Containers by name.
  std::map<std::string, fakeContainer> containers;
  std::set<std::string> localImages;
  bool registryReachable = false;  // pulls succeed (and add the image) only then
  bool psFails = false;
  std::set<std::string> failingCommands;        // first arguments that fail with "daemon error"
  std::vector<std::vector<std::string>> calls;  // arguments without the program
  // Runs before each call is answered; the answer honours a cancelled context.
  std::function<void(const std::vector<std::string>&)> onCall;

  // Adds a container as if an earlier placement had created it.
  fakeContainer& add(const std::string& name, const std::string& allocationID, int64_t epoch,
                     std::string status = "running");
  // Calls whose first argument is the command.
  size_t count(const std::string& command) const;

 private:
  base::proc::Outcome runCommand(const std::vector<std::string>& args);
  base::proc::Outcome createContainer(const std::vector<std::string>& args);
  int nextId_ = 1;
};

}  // namespace executor::testing
