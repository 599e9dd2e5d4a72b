#include "operations/commands.h"

#include "base/json_writer.h"
#include "base/strings.h"

namespace operations {
namespace {

// The command's error, then what it wrote to standard error when that was kept apart.
std::string failureText(const commandOutput& ran) {
  if (ran.status) return "";
  std::string text = ran.status.error().message();
  if (std::string_view errors = base::trimSpace(ran.errorOutput); !errors.empty()) {
    text += ": ";
    text += errors;
  }
  return text;
}

}  // namespace

commandOutput runServerCommand(const base::ContextPtr& ctx, const operationSettings& settings,
                               std::string_view command, std::vector<std::string> args,
                               base::proc::OutputMode outputMode) {
  if (base::isBlank(command)) return {"", "", base::fail(base::Error("command is not configured"))};

  base::ContextPtr limited = base::Context::withTimeout(ctx, settings.commandTimeLimit);
  base::proc::Options options;
  options.argv.reserve(args.size() + 1);
  options.argv.emplace_back(command);
  for (std::string& arg : args) options.argv.push_back(std::move(arg));
  options.ctx = limited;
  options.outputMode = outputMode;
  options.outputCap = kCommandOutputCap;

  base::proc::HostRunner hostRunner;
  base::proc::Runner& runner = settings.runner ? *settings.runner : hostRunner;
  base::proc::Outcome outcome = runner.run(options);
  if (auto err = limited->err()) return {std::move(outcome.output), std::move(outcome.errorOutput), base::fail(*err)};
  return {std::move(outcome.output), std::move(outcome.errorOutput), std::move(outcome.status)};
}

inspectionResult inspectCommands(const base::ContextPtr& ctx, const operationSettings& settings,
                                 std::span<const inspectionEntry> entries) {
  inspectionResult result;
  for (const inspectionEntry& entry : entries) {
    commandOutput ran = runServerCommand(ctx, settings, entry.command, entry.args, entry.outputMode);
    result[entry.key] = commandReport{std::move(ran.output), failureText(ran)};
  }
  return result;
}

std::string encodeInspection(const inspectionResult& result) {
  std::string out;
  base::json::Writer writer(out);
  writer.beginObject();
  for (const auto& [key, report] : result) {
    writer.key(key);
    writer.beginObject();
    writer.field("error", report.error);
    writer.field("output", report.output);
    writer.endObject();
  }
  writer.endObject();
  return out;
}

}  // namespace operations
