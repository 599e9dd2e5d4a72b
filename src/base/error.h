// Error values and Result<T>: every fallible operation returns one; nothing
// is thrown across our own interfaces.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

enum class ErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Cancelled,
  DeadlineExceeded,
  InvalidArgument,
  TooLarge,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // The "%w" convention: the message is prefix + ": " + cause's message, and
  // the cause stays reachable for kind queries.
  static Error wrap(std::string_view prefix, Error cause);
  // Like wrap, but the caller supplies the whole message text.
  static Error withCause(std::string message, Error cause);
  // "op target: strerror(err)" with the kind derived from errno.
  static Error fromErrno(int err, std::string_view op, std::string_view target = {});

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has the kind.
  bool is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

Error cancelledError();         // "context canceled"
Error deadlineExceededError();  // "context deadline exceeded"

inline bool isNotFound(const Error& err) { return err.is(ErrorKind::NotFound); }
inline bool isCancelled(const Error& err) { return err.is(ErrorKind::Cancelled); }
inline bool isDeadlineExceeded(const Error& err) { return err.is(ErrorKind::DeadlineExceeded); }
// Cancellation or deadline: the context, not the operation, ended it.
inline bool isContextError(const Error& err) {
  return isCancelled(err) || isDeadlineExceeded(err);
}

// Go-style %q: double-quoted with backslash escapes.
std::string quote(std::string_view text);

}  // namespace base
