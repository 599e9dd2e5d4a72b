#include "control/messages.h"

#include <limits>

#include "base/json_raw.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace control {
namespace {

namespace json = base::json;

base::Status readUint16(const boost::json::object& object, std::string_view key, uint16_t& target) {
  uint64_t value = target;
  if (auto status = json::readUint64(object, key, value); !status) return status;
  if (value > std::numeric_limits<uint16_t>::max()) {
    return base::failf("json: cannot unmarshal number {} into field {} of type uint16", value, key);
  }
  target = static_cast<uint16_t>(value);
  return {};
}

// Runs the readers in turn and stops at the first failure.
template <typename... Reads>
base::Status readAll(Reads&&... reads) {
  base::Status status;
  ((status = status ? reads() : status), ...);
  return status;
}

base::Result<ShellOpen> decodeShellOpen(const boost::json::object& object) {
  ShellOpen open;
  auto status = readAll([&] { return json::readString(object, "id", open.id); },
                        [&] { return readUint16(object, "rows", open.rows); },
                        [&] { return readUint16(object, "cols", open.cols); },
                        [&] { return json::readString(object, "command", open.command); });
  if (!status) return base::fail(status.error());
  return open;
}

base::Result<ShellFrame> decodeShellFrame(const boost::json::object& object) {
  ShellFrame frame;
  auto status = readAll([&] { return json::readString(object, "id", frame.id); },
                        [&] { return json::readString(object, "data_base64", frame.data_base64); });
  if (!status) return base::fail(status.error());
  return frame;
}

base::Result<ShellResize> decodeShellResize(const boost::json::object& object) {
  ShellResize resize;
  auto status = readAll([&] { return json::readString(object, "id", resize.id); },
                        [&] { return readUint16(object, "rows", resize.rows); },
                        [&] { return readUint16(object, "cols", resize.cols); });
  if (!status) return base::fail(status.error());
  return resize;
}

base::Result<ShellClose> decodeShellClose(const boost::json::object& object) {
  ShellClose close;
  auto status = readAll([&] { return json::readString(object, "id", close.id); },
                        [&] { return json::readInt(object, "exit_code", close.exit_code); },
                        [&] { return json::readString(object, "reason", close.reason); });
  if (!status) return base::fail(status.error());
  return close;
}

// The nested record under key, when present and not null.
template <typename Record, typename Decode>
base::Status readRecord(const boost::json::object& object, std::string_view key, std::optional<Record>& target,
                        Decode decode) {
  auto nested = json::readObject(object, key);
  if (!nested) return base::fail(nested.error());
  if (*nested == nullptr) return {};
  auto record = decode(**nested);
  if (!record) return base::fail(record.error());
  target = std::move(*record);
  return {};
}

void writeShellOpen(json::Writer& writer, const ShellOpen& open) {
  writer.beginObject();
  writer.field("id", open.id);
  writer.field("rows", open.rows);
  writer.field("cols", open.cols);
  if (!open.command.empty()) writer.field("command", open.command);
  writer.endObject();
}

void writeShellFrame(json::Writer& writer, const ShellFrame& frame) {
  writer.beginObject();
  writer.field("id", frame.id);
  writer.field("data_base64", frame.data_base64);
  writer.endObject();
}

void writeShellResize(json::Writer& writer, const ShellResize& resize) {
  writer.beginObject();
  writer.field("id", resize.id);
  writer.field("rows", resize.rows);
  writer.field("cols", resize.cols);
  writer.endObject();
}

void writeShellClose(json::Writer& writer, const ShellClose& close) {
  writer.beginObject();
  writer.field("id", close.id);
  if (close.exit_code != 0) writer.field("exit_code", close.exit_code);
  if (!close.reason.empty()) writer.field("reason", close.reason);
  writer.endObject();
}

void writeShellOpened(json::Writer& writer, const ShellOpened& opened) {
  writer.beginObject();
  writer.field("id", opened.id);
  if (!opened.error.empty()) writer.field("error", opened.error);
  writer.endObject();
}

// {"<payloadKey>":<record>,"type":"<type>"}
template <typename Record, typename Write>
std::string encodeOutgoing(std::string_view payloadKey, std::string_view type, const Record& record, Write write,
                           size_t sizeHint = 64) {
  std::string out;
  out.reserve(sizeHint);
  json::Writer writer(out);
  writer.beginObject();
  writer.key(payloadKey);
  write(writer, record);
  writer.field("type", type);
  writer.endObject();
  return out;
}

}  // namespace

base::Result<serverControlMessage> decodeServerControlMessage(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return base::fail(value.error());
  auto object = json::asObject(*value, "control message");
  if (!object) return base::fail(object.error());
  const boost::json::object& envelope = **object;

  serverControlMessage message;
  auto status = readAll(
      [&] { return json::readString(envelope, "type", message.type); },
      [&] { return readRecord(envelope, "shell_open", message.shell_open, decodeShellOpen); },
      [&] { return readRecord(envelope, "shell_frame", message.shell_frame, decodeShellFrame); },
      [&] { return readRecord(envelope, "shell_resize", message.shell_resize, decodeShellResize); },
      [&] { return readRecord(envelope, "shell_close", message.shell_close, decodeShellClose); },
      [&] {
        return readRecord(envelope, "operation", message.operation,
                          [text](const boost::json::object& record) -> base::Result<operations::ServerOperationRequest> {
                            auto recordText = json::rawMember(text, "operation");
                            if (!recordText) return base::fail(recordText.error());
                            return operations::decodeServerOperationRequest(record, recordText->value_or("{}"));
                          });
      });
  if (!status) return base::fail(status.error());
  return message;
}

std::string encodeServerControlMessage(const serverControlMessage& message) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject();
  writer.field("type", message.type);
  if (message.shell_open) {
    writer.key("shell_open");
    writeShellOpen(writer, *message.shell_open);
  }
  if (message.shell_frame) {
    writer.key("shell_frame");
    writeShellFrame(writer, *message.shell_frame);
  }
  if (message.shell_resize) {
    writer.key("shell_resize");
    writeShellResize(writer, *message.shell_resize);
  }
  if (message.shell_close) {
    writer.key("shell_close");
    writeShellClose(writer, *message.shell_close);
  }
  if (message.operation) {
    writer.key("operation");
    operations::writeServerOperationRequest(writer, *message.operation);
  }
  writer.endObject();
  return out;
}

std::string encodeShellOpened(const ShellOpened& opened) {
  return encodeOutgoing("shell_opened", "shell.opened", opened, writeShellOpened);
}

std::string encodeShellFrame(const ShellFrame& frame) {
  return encodeOutgoing("shell_frame", "shell.frame", frame, writeShellFrame, frame.data_base64.size() + 96);
}

std::string encodeShellClose(const ShellClose& close) {
  return encodeOutgoing("shell_close", "shell.close", close, writeShellClose);
}

}  // namespace control
