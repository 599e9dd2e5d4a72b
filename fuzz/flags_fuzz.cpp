// Command-line flags: the input is an argument list split at NUL bytes.
#include <chrono>
#include <string>
#include <vector>

#include "base/flags.h"
#include "fuzz/fuzz_input.h"

// Feeds one argument list to a parser with a text, a boolean, a duration and a list flag. The set
// is handed the addresses of the locals, so they are declared first and outlive it. Empty input
// still gives one argument, an empty string, because splitAtNul returns at least one part.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = fuzz::splitAtNul(fuzz::asText(data, size));
  std::string manager;
  bool verbose = false;
  base::Duration interval{};
  std::vector<std::string> labels;
  base::flags::FlagSet flags("ondrel-server-agent");
  flags.addString(&manager, "manager", "https://manager.invalid", "the Manager's `url`");
  flags.addBool(&verbose, "v", false, "log more");
  flags.addDuration(&interval, "heartbeat", std::chrono::seconds(30), "heartbeat interval");
  flags.addStringList(&labels, "label", "a label");
  auto result = flags.parse(args);
  if (result.status == base::flags::ParseStatus::Failed && result.error.empty()) {
    fuzz::invariantBroken("a failed parse without an error text");
  }
  if (result.rest.size() > args.size()) fuzz::invariantBroken("more arguments left than given");
  return 0;
}
