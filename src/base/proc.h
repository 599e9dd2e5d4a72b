// Runs external programs from an argument list (never through a shell) in a
// process group of their own, with output capture, output caps, a time limit
// and cancellation. Ending a run kills the whole group and reaps the child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace base::proc {

enum class OutputMode {
  Separate,  // standard output and standard error each captured and capped on their own
  Combined,  // both into `Outcome::output`, in the order written
};

struct Options {
  // argv[0] is the program: a name with a "/" is used as it is (relative to
  // workDir when relative), a bare name is looked up on $PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries added to (or replacing those of) our environment.
  std::vector<std::string> extraEnv;
  // Fed to the child's standard input; without it the child reads /dev/null.
  std::optional<std::string> stdinText;
  std::string workDir;  // empty: ours
  Duration timeLimit{0};  // 0: none
  ContextPtr ctx;         // may be null
  OutputMode outputMode = OutputMode::Separate;
  // Bytes kept per captured stream (0: no cap). Output past the cap is read
  // and dropped so that the child never blocks on a full pipe.
  size_t outputCap = 0;
  bool truncationMarker = false;  // append "\n[truncated]" to a cut stream
};

struct Outcome {
  std::string output;       // standard output, or both streams when combined
  std::string errorOutput;  // standard error when separate
  int exitCode = -1;        // -1 when the program did not start or died by a signal
  bool truncated = false;   // some stream was cut at the cap
  pid_t pid = 0;            // 0 when the program did not start
  // "exit status N", "signal: killed", "context deadline exceeded", the
  // context's error, or why the program could not start.
  Status status;
};

inline constexpr std::string_view kTruncationMarker = "\n[truncated]";

// Output collected so far is returned with every outcome, failures included.
// A NUL in the program path, an argument, an environment entry or the work
// directory fails the run before anything starts; the error names where
// the NUL is (argument N counts from argv[1], environment entry N from
// extraEnv's first), never the text.
Outcome run(const Options& options);

// The host-program seam: code that runs host programs takes a Runner, and
// tests may hand it a fake.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Outcome run(const Options& options) = 0;
};

class HostRunner final : public Runner {
 public:
  Outcome run(const Options& options) override { return proc::run(options); }
};

// Go's exec.LookPath: a name with a "/" must name an existing executable
// file; any other name is searched on $PATH, an empty entry meaning ".".
Result<std::string> lookPath(std::string_view name);
bool found(std::string_view name);

// How a wait status reads: "exit status 2", "signal: killed".
std::string describeWaitStatus(int waitStatus);

}  // namespace base::proc
