/*
 * Replaces the agent's own program on request: the JSON payload is decoded, the artifact it names
 * is staged, the staged file is run to see which version it reports, and Install then puts it in
 * place. Each step starts after the one before it succeeded, and the first error is returned to
 * the caller. Install comes last and is the step that gets the path of the program to replace, so
 * a refused payload or a wrong version ends before it is called.
 */
#include "selfupdate/upgrade.h"

#include "base/fsx.h"
#include "base/json_reader.h"
#include "base/proc.h"
#include "base/strings.h"
#include "selfupdate/install.h"
#include "selfupdate/program_path.h"
#include "selfupdate/stage.h"

namespace selfupdate {
namespace {

constexpr std::string_view kProgramName = "server-agent";
// A version line is short; anything near this size cannot match anyway.
constexpr size_t kVersionOutputCap = 64 * 1024;

struct upgradePayload {
  std::string program;
  std::string version;
  std::string source_url;
  std::string digest;
  std::string signature;
  std::string key_id;
};

// Gives the same error for an empty payload, broken JSON and a field of the wrong type, such as a
// number for the version. A missing field is no error here: its string stays empty and is left to
// later checks.
base::Result<upgradePayload> decodePayload(std::string_view payloadJSON) {
  base::Error invalid("control update payload is invalid", base::ErrorKind::InvalidArgument);
  if (payloadJSON.empty()) return base::fail(invalid);
  auto value = base::json::parse(payloadJSON);
  if (!value) return base::fail(invalid);
  auto object = base::json::asObject(*value, "control update payload");
  if (!object) return base::fail(invalid);
  upgradePayload payload;
  // Pairs each JSON key with the member it fills, so a new field needs an entry here as well as in
  // the struct.
  const std::pair<std::string_view, std::string*> fields[] = {
      {"program", &payload.program}, {"version", &payload.version},     {"source_url", &payload.source_url},
      {"digest", &payload.digest},   {"signature", &payload.signature}, {"key_id", &payload.key_id},
  };
  for (const auto& [key, target] : fields) {
    if (!base::json::readString(**object, key, *target)) return base::fail(invalid);
  }
  return payload;
}

base::Result<std::string> programToReplace(const UpgradeSettings& settings) {
  if (!settings.runningProgramPath.empty()) return settings.runningProgramPath;
  return runningProgramPath();
}

}  // namespace

std::string artifactsDirectory(std::string_view statePath) {
  return base::fsx::joinPath({base::fsx::dirName(statePath), "artifacts"});
}

base::Result<std::string> upgradeServerAgent(const base::ContextPtr& ctx, const UpgradeSettings& settings,
                                             std::string_view payloadJSON) {
  auto payload = decodePayload(payloadJSON);
  if (!payload) return base::fail(payload.error());
  // The name must match exactly, with no trimming. Checking it before Stage means a payload meant
  // for another program causes no download.
  if (payload->program != kProgramName || payload->version.empty()) {
    return base::fail(base::Error("control update target is not server-agent", base::ErrorKind::InvalidArgument));
  }
  auto staged = Stage(ctx, artifactsDirectory(settings.StatePath), payload->source_url, payload->digest,
                      payload->signature, payload->key_id, settings.ArtifactKey, settings.TLSCA,
                      settings.TLSServerName, settings.maxArtifactBytes);
  if (!staged) return base::fail(staged.error());
  if (auto valid = validateServerAgentBinary(ctx, *staged, payload->version); !valid) {
    return base::fail(valid.error());
  }
  auto program = programToReplace(settings);
  if (!program) return base::fail(program.error());
  return Install(*staged, *program);
}

base::Status validateServerAgentBinary(const base::ContextPtr& ctx, const std::string& stagedPath,
                                       std::string_view version) {
  base::proc::Options options;
  options.argv = {stagedPath, "--version"};
  options.ctx = ctx;
  options.outputMode = base::proc::OutputMode::Combined;
  options.outputCap = kVersionOutputCap;
  auto outcome = base::proc::run(options);
  // The run's status is judged before its output, so a program that prints the right version and
  // then exits with 3 is still refused.
  if (!outcome.status) {
    return base::fail(base::Error::wrap("validate upgraded server Agent binary", outcome.status.error()));
  }
  // Truncated output fails even when the part that was kept would match: 0.2.14 followed by more
  // than 64 KiB of blanks would trim down to the right text.
  if (outcome.truncated || base::trimSpace(outcome.output) != base::trimSpace(version)) {
    return base::fail(base::Error(
        fmt::format("upgraded server Agent version output does not match {}", base::quote(version)),
        base::ErrorKind::InvalidArgument));
  }
  return {};
}

}  // namespace selfupdate
