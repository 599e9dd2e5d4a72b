/*
 * Turns a record into one line of key=value text and passes it to a replaceable sink. A record's
 * level is checked first, then the line is built on the calling thread, and only then is the
 * process-wide mutex taken for the sink call. The same mutex guards replacing the sink, and taking
 * it for good is how output is stopped before exit.
 */
#include "base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/utf8.h"

namespace base::log {
namespace {

constexpr Level kMinimumLevel = Level::Info;

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only with a value outside the enumerators, so that the line still carries a level.
  return "INFO";
}

// Bare text must survive a split on blanks and "=": anything that could be
// misread, or that is not plainly visible, is quoted instead.
bool needsQuoting(std::string_view text) {
  // Without quotes, nothing at all would follow the "=".
  if (text.empty()) return true;
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
      // The first test covers the blank and all control bytes, including a newline, which would
      // break the record into two lines.
      if (byte <= ' ' || byte == '=' || byte == '"' || byte == 0x7F) return true;
      text.remove_prefix(1);
      continue;
    }
    const auto [rune, size] = utf8::decodeRune(text);
    // A literal U+FFFD is quoted too: it usually stands for damaged input.
    if (rune == utf8::kRuneError || !utf8::isPrintable(rune)) return true;
    text.remove_prefix(size);
  }
  return false;
}

void appendText(std::string& out, std::string_view text) {
  if (needsQuoting(text)) {
    out += quote(text);
  } else {
    out += text;
  }
}

template <typename Integer>
void appendInteger(std::string& out, Integer value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Shortest round-trip digits; exponent form for exponents below -4 or from 6
// on, with at least two exponent digits: 0.5, 123456, 1.5e+06, 1e-05.
void appendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The sign is written apart because the digits come from the absolute value. signbit also
  // catches negative zero, which gives "-0".
  if (std::signbit(value)) out.push_back('-');

  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view scientific(buf, static_cast<size_t>(result.ptr - buf));  // d[.ddd]e±XX
  const size_t e = scientific.find('e');
  std::string digits(1, scientific[0]);
  // With a single digit, as in "5e-01", the 'e' is at index 1 and there is no point to skip; e - 2
  // would then wrap around.
  if (e > 1) digits.append(scientific.substr(2, e - 2));
  const char* exponentStart = scientific.data() + e + 1;
  // from_chars does not accept a leading plus sign.
  if (*exponentStart == '+') ++exponentStart;
  int exponent = 0;
  std::from_chars(exponentStart, scientific.data() + scientific.size(), exponent);

  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out.push_back('0');
    appendInteger(out, magnitude);
  } else if (exponent < 0) {
    // 0.00015 has digits "15" and exponent -4, so three zeros follow the point.
    out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
  } else {
    const auto integerDigits = static_cast<size_t>(exponent) + 1;
    // 1200 has digits "12" and exponent 3: four integer digits, so two zeros are added. 12.5 has
    // "125" and exponent 1, so the point goes after the second digit.
    if (digits.size() <= integerDigits) {
      out.append(digits).append(integerDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, integerDigits).append(".").append(digits, integerDigits);
    }
  }
}

// Handles whichever alternative an Attr holds; a type added to Attr::Value needs its own overload
// here. Only strings go through the quoting check.
struct ValueAppender {
  std::string& out;
  void operator()(const std::string& text) const { appendText(out, text); }
  void operator()(int64_t number) const { appendInteger(out, number); }
  void operator()(uint64_t number) const { appendInteger(out, number); }
  void operator()(double number) const { appendFloat(out, number); }
  void operator()(bool flag) const { out += flag ? "true" : "false"; }
  void operator()(Duration duration) const { out += formatDuration(duration); }
  void operator()(const Time& time) const { out += formatRFC3339Millis(time); }
};

// The mutex guards the sink and is held while the sink runs.
struct Output {
  std::mutex mutex;
  Sink sink = fdSink(STDOUT_FILENO);
};

// The first use creates the object, once even when several threads arrive together.
Output& output() {
  // Never destroyed: threads may still log while the process exits.
  static Output* const instance = new Output;
  return *instance;
}

}  // namespace

std::string formatLine(const Time& time, Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line;
  line.reserve(64 + msg.size() + attrs.size() * 24);
  line.append("time=").append(formatRFC3339Millis(time));
  line.append(" level=").append(levelName(level));
  line.append(" msg=");
  appendText(line, msg);
  for (const Attr& attr : attrs) {
    line.push_back(' ');
    // Keys follow the same quoting rule as text values, so a key with a blank or "=" in it stays
    // one unit.
    appendText(line, attr.key);
    line.push_back('=');
    std::visit(ValueAppender{line}, attr.value);
  }
  line.push_back('\n');
  return line;
}

void emit(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (level < kMinimumLevel) return;
  // Built before locking, so other threads wait only for the sink and not for the formatting.
  const std::string line = formatLine(Time::nowLocal(), level, msg, attrs);
  Output& out = output();
  std::lock_guard lock(out.mutex);
  // Runs under the lock, which is not recursive: a sink must not log or call setSink itself.
  out.sink(line);
}

Sink fdSink(int fd) {
  // The descriptor is captured by value and never closed here, so it must stay open as long as the
  // sink is in use.
  return [fd](std::string_view line) {
    const int savedErrno = errno;  // callers may log between a failure and reading errno
    while (!line.empty()) {
      const ssize_t written = ::write(fd, line.data(), line.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        // Any other error drops the rest of this line.
        break;
      }
      line.remove_prefix(static_cast<size_t>(written));
    }
    errno = savedErrno;
  };
}

void setSink(Sink sink) {
  Output& out = output();
  std::lock_guard lock(out.mutex);
  // Under the lock no line is in progress, so once this returns the old sink gets no more calls.
  out.sink = sink ? std::move(sink) : fdSink(STDOUT_FILENO);
}

// Must not be called from inside a sink or a second time, as the calling thread would then wait
// for itself.
void holdForExit() {
  // Never released: the process ends while it is held.
  output().mutex.lock();
}

}  // namespace base::log
