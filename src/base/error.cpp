#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  message.append(prefix).append(": ").append(cause.message());
  return withCause(std::move(message), std::move(cause));
}

Error Error::withCause(std::string message, Error cause) {
  Error err(std::move(message), cause.kind());
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

static ErrorKind kindOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case ETIMEDOUT:
      return ErrorKind::DeadlineExceeded;
    default:
      return ErrorKind::Other;
  }
}

static std::string errnoText(int err) {
  // Lower-case first letter, the way the platform's own tools print them.
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::fromErrno(int err, std::string_view op, std::string_view target) {
  std::string message(op);
  if (!target.empty()) message.append(" ").append(target);
  if (!message.empty()) message.append(": ");
  message.append(errnoText(err));
  return Error(std::move(message), kindOfErrno(err));
}

bool Error::is(ErrorKind kind) const {
  for (const Error* err = this; err != nullptr; err = err->cause()) {
    if (err->kind_ == kind) return true;
  }
  return false;
}

Error cancelledError() { return Error("context canceled", ErrorKind::Cancelled); }
Error deadlineExceededError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

std::string quote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, escape invalid bytes as \xNN.
    size_t len = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c <= 0xDF) ? 2 : 0;
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (valid && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (valid && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!valid) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
