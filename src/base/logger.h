// The process-wide structured logger. Each record becomes one text line on
// standard output:
//   time=2024-05-01T12:00:00.250+02:00 level=INFO msg="heartbeat failed" err="..."
// Records below INFO are dropped. Never pass secrets (tokens, keys) as values.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/timeutil.h"

namespace base::log {

enum class Level { Debug, Info, Warn, Error };

// One key=value pair of a record. Text is copied, so an Attr may outlive the
// strings it was built from. Errors are stored as their message.
struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Duration, Time>;

  Attr(std::string_view key, std::string_view value) : key(key), value(std::string(value)) {}
  Attr(std::string_view key, const char* value) : key(key), value(std::string(value)) {}
  Attr(std::string_view key, const Error& err) : key(key), value(err.message()) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  Attr(std::string_view key, T value) : key(key), value(static_cast<int64_t>(value)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string_view key, T value) : key(key), value(static_cast<uint64_t>(value)) {}
  Attr(std::string_view key, bool value) : key(key), value(value) {}
  Attr(std::string_view key, double value) : key(key), value(value) {}
  Attr(std::string_view key, Duration value) : key(key), value(value) {}
  Attr(std::string_view key, const Time& value) : key(key), value(value) {}

  std::string key;
  Value value;
};

// The full text of one record, final newline included.
std::string formatLine(const Time& time, Level level, std::string_view msg, std::span<const Attr> attrs);

// Formats the record with the current local time and hands it to the sink,
// unless the level is below INFO.
void emit(Level level, std::string_view msg, std::span<const Attr> attrs);

inline void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  emit(Level::Debug, msg, {attrs.begin(), attrs.end()});
}
inline void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  emit(Level::Info, msg, {attrs.begin(), attrs.end()});
}
inline void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  emit(Level::Warn, msg, {attrs.begin(), attrs.end()});
}
inline void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  emit(Level::Error, msg, {attrs.begin(), attrs.end()});
}

// Receives whole lines, one call per record, under the logger's lock, so
// lines from different threads never interleave.
using Sink = std::function<void(std::string_view line)>;

// Sends every line to fd with one write(2) (repeated only after a short write
// or an interrupt). Write failures are ignored: there is nowhere to report them.
Sink fdSink(int fd);

// Replaces where lines go; an empty sink restores standard output.
void setSink(Sink sink);

// Waits for a line being written to finish and keeps every later record out,
// so that a process ending with _exit leaves no half-written line. Call only
// right before the process ends: any later record blocks its thread for good.
void holdForExit();

}  // namespace base::log
