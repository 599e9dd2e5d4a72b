/*
 * Runs the docker program named in the settings and turns what it prints into JSON text. The
 * listing goes through inspectCommands and encodeInspection and returns plain text, while an
 * action on one container returns a Result that can carry a failure. Such an action passes payload
 * decoding, the name check and, for a stop, the confirmation check before a command starts.
 * Nothing is kept between calls.
 */
#include "operations/docker_actions.h"

#include <cstdint>
#include <string>

#include "base/json_reader.h"
#include "base/strings.h"
#include "operations/commands.h"
#include "operations/container_name.h"

namespace operations {
namespace {

struct serverOperationPayload {
  std::string container;
  int64_t tail = 0;
};

// An absent payload counts as an empty one.
base::Result<serverOperationPayload> decodePayload(const std::string& raw) {
  // One error stands for broken JSON, a value that is not an object and a field that cannot be
  // read. The reader's own message is dropped, so callers see the same InvalidArgument text each
  // time.
  const base::Error invalid("docker operation payload is invalid", base::ErrorKind::InvalidArgument);
  serverOperationPayload payload;
  // Returned before parsing because empty text is not valid JSON. The container stays empty and is
  // left to the name check in runDockerContainerAction.
  if (raw.empty()) return payload;
  auto value = base::json::parse(raw);
  if (!value) return base::fail(invalid);
  auto object = base::json::asObject(*value, "docker operation payload");
  if (!object) return base::fail(invalid);
  if (!base::json::readString(**object, "container", payload.container) ||
      !base::json::readInt64(**object, "tail", payload.tail)) {
    return base::fail(invalid);
  }
  return payload;
}

std::string logsValue(std::string_view container, int64_t tail, std::string_view output) {
  std::string out;
  base::json::Writer writer(out);
  writer.beginObject();
  writer.field("container", container);
  writer.field("output", output);
  writer.field("tail", tail);
  writer.endObject();
  return out;
}

std::string controlValue(std::string_view action, std::string_view container, std::string_view output) {
  std::string out;
  base::json::Writer writer(out);
  writer.beginObject();
  writer.field("action", action);
  writer.field("container", container);
  writer.field("output", output);
  writer.endObject();
  return out;
}

// The command's failure fails the operation; the value built from its
// output goes only with a success.
base::Result<ResultValue> valueOrFailure(commandOutput& ran, std::string value) {
  // The value was built as an argument before this check, so a failed command's output has been
  // encoded too; it is dropped here.
  if (!ran.status) return base::fail(ran.status.error());
  return ResultValue(std::move(value));
}

}  // namespace

std::string listDockerContainers(const base::ContextPtr& ctx, const operationSettings& settings) {
  // With "-a" stopped containers are listed as well, and the format makes docker print one JSON
  // object per line.
  const inspectionEntry entries[] = {{"containers", settings.dockerBinary, {"ps", "-a", "--format", "{{json .}}"}}};
  return encodeInspection(inspectCommands(ctx, settings, entries));
}

base::Result<ResultValue> runDockerContainerAction(const base::ContextPtr& ctx, const operationSettings& settings,
                                                   const ServerOperationRequest& request) {
  auto payload = decodePayload(request.payload);
  if (!payload) return base::fail(payload.error());
  // The trimmed name is the one checked, passed to docker and reported back, so the three cannot
  // differ.
  const std::string container(base::trimSpace(payload->container));
  if (!validContainerName(container)) {
    return base::fail(base::Error("docker operation requires a safe container name", base::ErrorKind::InvalidArgument));
  }

  if (request.action == "docker.logs") {
    // The clamped number goes both to docker and into the result, which therefore tells the limit
    // used, not the one asked for.
    const int64_t tail = clampLogTail(payload->tail);
    commandOutput ran =
        runServerCommand(ctx, settings, settings.dockerBinary,
                         {"logs", "--tail", std::to_string(tail), "--timestamps", container});
    return valueOrFailure(ran, logsValue(container, tail, ran.output));
  }
  if (request.action == "docker.stop" && !request.confirmed) {
    return base::fail(base::Error("docker stop requires confirmation", base::ErrorKind::PermissionDenied));
  }
  // The verb serves as docker's subcommand and as the reported action: "docker.stop" for web runs
  // "stop web" and yields "action":"stop", without the prefix.
  const std::string verb = request.action == "docker.stop" ? "stop" : "restart";
  commandOutput ran = runServerCommand(ctx, settings, settings.dockerBinary, {verb, container});
  return valueOrFailure(ran, controlValue(verb, container, ran.output));
}

}  // namespace operations
