/*
 * Builds errors with finished message text and a chain of causes, and quotes text for display in
 * messages. wrap composes the text and hands it to withCause, which gives the outer error its
 * cause's kind; fromErrno starts a chain from a system error number. The cause stays attached, so
 * is() can search the whole chain.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace base {

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  // The text is copied while cause still owns it; the next line moves cause away.
  message.append(prefix).append(": ").append(cause.message());
  return withCause(std::move(message), std::move(cause));
}

Error Error::withCause(std::string message, Error cause) {
  // The kind is read before cause moves into shared, immutable storage, which copies of this error
  // then share.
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
  // A capital second letter suggests an acronym, which is kept: "No such file" becomes "no such
  // file", but "RPC failed" would stay.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::fromErrno(int err, std::string_view op, std::string_view target) {
  std::string message(op);
  // Op "open" with target "/x" starts the message "open /x: "; with both empty the errno text
  // stands alone.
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
  static constexpr char kHex[] = "0123456789abcdef";
  const auto appendHex = [](std::string& out, const char* prefix, char32_t value, int digits) {
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
  };
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const auto [rune, size] = utf8::decodeRune(text);
    // Size 1 marks a byte that did not decode, so the raw byte is printed, as the rune no longer
    // holds it.
    if (rune == utf8::kRuneError && size == 1) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
    } else if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
    } else if (utf8::isPrintable(rune)) {
      out.append(text.substr(0, size));
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < 0x20 || rune == 0x7F) appendHex(out, "\\x", rune, 2);
          else if (rune < 0x10000) appendHex(out, "\\u", rune, 4);
          else appendHex(out, "\\U", rune, 8);
      }
    }
    text.remove_prefix(size);
  }
  out.push_back('"');
  return out;
}

}  // namespace base
