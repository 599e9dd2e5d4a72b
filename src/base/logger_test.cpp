/*
 * Pins down the text of log records and the path they take to a sink. The format tests call
 * formatLine with a fixed time, so they compare whole lines byte for byte; the logger tests go
 * through info, warn and error and look at what the sink receives. The sink is shared state, so a
 * test that installs one must put the default back with setSink({}) before the objects its sink
 * uses go away.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace base::log {
namespace {

using namespace std::chrono_literals;

// 2023-11-14T22:13:20.123987654Z
const Time kUtcTime{1700000000, 123987654, 0};

std::string lineWith(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  return formatLine(kUtcTime, Level::Info, msg, {attrs.begin(), attrs.end()});
}

// Collects lines through the logger's sink; restores standard output after.
class CapturedLog {
 public:
  CapturedLog() {
    // The view is copied into a string, because the test reads lines_ after the logging call has
    // returned. The lambda holds a bare this, so the object must stay where it was built while the
    // sink is installed; the destructor replaces the sink before lines_ is destroyed.
    setSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~CapturedLog() { setSink({}); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

TEST(LogFormat, WritesTimeLevelMessageAndAttributesInOrder) {
  EXPECT_EQ(lineWith("agent started", {{"server_id", "srv-1"}, {"pool", "p1"}}),
            "time=2023-11-14T22:13:20.123Z level=INFO msg=\"agent started\" server_id=srv-1 pool=p1\n");
  EXPECT_EQ(formatLine(kUtcTime, Level::Warn, "w", {}), "time=2023-11-14T22:13:20.123Z level=WARN msg=w\n");
  EXPECT_EQ(formatLine(kUtcTime, Level::Error, "e", {}), "time=2023-11-14T22:13:20.123Z level=ERROR msg=e\n");
  EXPECT_EQ(formatLine(kUtcTime, Level::Debug, "d", {}), "time=2023-11-14T22:13:20.123Z level=DEBUG msg=d\n");
}

TEST(LogFormat, TimeIsLocalWithTruncatedMillisecondsAndZone) {
  struct Case {
    Time time;
    std::string_view text;
  };
  // An offset moves the clock reading, not the instant: 22:13:20 at 7200 seconds becomes 00:13:20
  // on the next day, and at minus 19800 it becomes 16:43:20. The 5000000 ns case shows that
  // milliseconds keep their leading zeros, as .005.
  const Case cases[] = {
      {Time{1700000000, 999999999, 0}, "2023-11-14T22:13:20.999Z"},  // truncated, not rounded up
      {Time{1700000000, 0, 0}, "2023-11-14T22:13:20.000Z"},
      {Time{1700000000, 123987654, 2 * 3600}, "2023-11-15T00:13:20.123+02:00"},
      {Time{1700000000, 5000000, -(5 * 3600 + 30 * 60)}, "2023-11-14T16:43:20.005-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLine(c.time, Level::Info, "m", {}), fmt::format("time={} level=INFO msg=m\n", c.text));
  }
}

TEST(LogFormat, QuotesTextOnlyWhenABareWordWouldMislead) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"path/to-file_1.json:42", "path/to-file_1.json:42"},
      {R"(back\slash)", R"(back\slash)"},
      {"na\xC3\xAFve \xE4\xB8\x96", "\"na\xC3\xAFve \xE4\xB8\x96\""},
      {"na\xC3\xAFve", "na\xC3\xAFve"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"del\x7F", R"("del\x7f")"},
      {"bad\xFF", R"("bad\xff")"},
      {"nbsp\xC2\xA0", R"("nbsp\u00a0")"},
      {"zero\xE2\x80\x8Bwidth", R"("zero\u200bwidth")"},
      {"lost\xEF\xBF\xBD", "\"lost\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lineWith(c.text), fmt::format("time=2023-11-14T22:13:20.123Z level=INFO msg={}\n", c.written));
    EXPECT_EQ(lineWith("m", {{c.text, "v"}}),
              fmt::format("time=2023-11-14T22:13:20.123Z level=INFO msg=m {}=v\n", c.written));
    EXPECT_EQ(lineWith("m", {{"k", c.text}}),
              fmt::format("time=2023-11-14T22:13:20.123Z level=INFO msg=m k={}\n", c.written));
  }
}

TEST(LogFormat, WritesEachValueTypeInItsTextForm) {
  struct Case {
    Attr attr;
    std::string_view written;
  };
  // Doubles are expected in the shortest form that reads back as the same value, so 0.1 + 0.2
  // needs 17 digits. The cases sit on both sides of the switch to exponents: 123456 stays plain
  // and 1234567 does not; 0.0001 stays plain and 0.00001234 does not.
  const Case cases[] = {
      {{"err", Error("open /etc/x.pem: permission denied")}, R"(err="open /etc/x.pem: permission denied")"},
      {{"err", Error("EOF")}, "err=EOF"},
      {{"string", std::string("s")}, "string=s"},
      {{"count", 42}, "count=42"},
      {{"delta", -7L}, "delta=-7"},
      {{"min", std::numeric_limits<int64_t>::min()}, "min=-9223372036854775808"},
      {{"bytes", std::numeric_limits<uint64_t>::max()}, "bytes=18446744073709551615"},
      {{"size", size_t{4096}}, "size=4096"},
      {{"ok", true}, "ok=true"},
      {{"ok", false}, "ok=false"},
      {{"wait", Duration(90min)}, "wait=1h30m0s"},
      {{"wait", 60s}, "wait=1m0s"},
      {{"wait", 250ms}, "wait=250ms"},
      {{"wait", 1500us}, "wait=1.5ms"},
      {{"at", Time{1700000000, 120000000, 3600}}, "at=2023-11-14T23:13:20.120+01:00"},
      {{"ratio", 0.5}, "ratio=0.5"},
      {{"ratio", -2.25}, "ratio=-2.25"},
      {{"ratio", 0.0}, "ratio=0"},
      {{"ratio", -0.0}, "ratio=-0"},
      {{"ratio", 123456.0}, "ratio=123456"},
      {{"ratio", 1234567.0}, "ratio=1.234567e+06"},
      {{"ratio", 1e21}, "ratio=1e+21"},
      {{"ratio", 1e100}, "ratio=1e+100"},
      {{"ratio", 0.0001}, "ratio=0.0001"},
      {{"ratio", 0.00001234}, "ratio=1.234e-05"},
      {{"ratio", 0.1 + 0.2}, "ratio=0.30000000000000004"},
      {{"ratio", 5e-324}, "ratio=5e-324"},
      {{"ratio", std::numeric_limits<double>::quiet_NaN()}, "ratio=NaN"},
      {{"ratio", std::numeric_limits<double>::infinity()}, "ratio=+Inf"},
      {{"ratio", -std::numeric_limits<double>::infinity()}, "ratio=-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLine(kUtcTime, Level::Info, "m", {&c.attr, 1}),
              fmt::format("time=2023-11-14T22:13:20.123Z level=INFO msg=m {}\n", c.written));
  }
}

TEST(Logger, DropsDebugAndKeepsHigherLevels) {
  CapturedLog log;
  debug("noise", {{"k", 1}});
  info("one");
  warn("two", {{"err", Error("boom")}});
  error("three");
  // An assertion, not an expectation, because the lines below index the vector. Three lines from
  // four calls mean the debug record was dropped.
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_THAT(log.lines()[0], testing::MatchesRegex("time=[^ ]+ level=INFO msg=one\n"));
  EXPECT_THAT(log.lines()[1], testing::EndsWith(" level=WARN msg=two err=boom\n"));
  EXPECT_THAT(log.lines()[2], testing::EndsWith(" level=ERROR msg=three\n"));
}

TEST(Logger, StampsRecordsWithTheCurrentLocalTime) {
  CapturedLog log;
  const Time before = Time::nowLocal();
  info("now");
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string& line = log.lines()[0];
  // Position 5 skips "time=" and the first space ends the stamp. With a 24-character UTC stamp the
  // space is at 29, so the length is 29 - 5 = 24.
  const std::string stamp = line.substr(5, line.find(' ') - 5);
  const Result<Time> stamped = parseRFC3339(stamp);
  ASSERT_TRUE(stamped.has_value()) << line;
  EXPECT_EQ(stamped->offsetSeconds, before.offsetSeconds);
  // The stamp is cut to milliseconds while before keeps its nanoseconds, so before can look later:
  // taken at .1239 and logged as .123, it is 0.9 ms ahead.
  EXPECT_LE(before.sub(*stamped), 1ms);  // millisecond truncation
  EXPECT_LT(stamped->sub(before), 5s);
}

TEST(Logger, ConcurrentRecordsStayWholeLines) {
  // The sink appends in pieces and is not thread-safe itself: only the
  // logger's lock keeps lines apart.
  std::string output;
  setSink([&output](std::string_view line) {
    const size_t half = line.size() / 2;
    // Writing in two halves with a yield between them gives another thread a chance to cut in,
    // which would show up below as a broken line.
    output.append(line.substr(0, half));
    std::this_thread::yield();
    output.append(line.substr(half));
  });
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  const std::string payload(300, 'x');
  {
    // jthread joins in its destructor, so at the end of this block the writers have finished and
    // output can be read without a lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) info("record", {{"thread", t}, {"seq", i}, {"payload", payload}});
      });
    }
  }
  setSink({});

  std::vector<int> nextSeq(kThreads, 0);
  size_t lines = 0;
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = output.substr(start, end - start);
    int thread = -1, seq = -1;
    // %*s skips the time text without counting as a conversion, so a whole line yields exactly 2.
    // A line torn before seq yields fewer.
    ASSERT_EQ(std::sscanf(line.c_str(), "time=%*s level=INFO msg=record thread=%d seq=%d", &thread, &seq), 2)
        << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    // Records of one thread must arrive in the order it logged them; threads may interleave
    // freely, hence one counter per thread.
    EXPECT_EQ(seq, nextSeq[thread]++);
    EXPECT_TRUE(line.ends_with(" payload=" + payload)) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, size_t{kThreads} * kRecords);
}

TEST(Logger, FdSinkWritesWholeLinesAndKeepsErrno) {
  testsupport::TempDir dir;
  const std::string path = dir.file("log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  setSink(fdSink(fd));
  // A known value to compare with after the call: logging must leave the caller's errno alone.
  errno = ENOENT;
  info("first", {{"n", 1}});
  EXPECT_EQ(errno, ENOENT);
  const std::string big(200000, 'y');
  warn("second", {{"blob", big}});
  // The sink goes before the descriptor is closed, otherwise a later record would be written to a
  // closed or reused number.
  setSink({});
  ::close(fd);

  const std::string text = testsupport::readFile(path);
  const size_t firstEnd = text.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_TRUE(text.substr(0, firstEnd + 1).ends_with(" level=INFO msg=first n=1\n"));
  EXPECT_TRUE(text.ends_with(" level=WARN msg=second blob=" + big + "\n"));
}

TEST(Logger, WritesToStandardOutputByDefault) {
  testsupport::TempDir dir;
  const std::string path = dir.file("stdout");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // Text still buffered in stdout would otherwise be flushed into the temporary file once the
  // descriptor is swapped.
  std::fflush(stdout);
  const int savedStdout = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  setSink({});
  // Nothing is flushed between this call and the restore, so the record must have reached the
  // descriptor by the time info returns.
  info("to stdout", {{"n", 2}});
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  ::close(file);

  EXPECT_THAT(testsupport::readFile(path),
              testing::MatchesRegex("time=[^ ]+ level=INFO msg=\"to stdout\" n=2\n"));
}

}  // namespace
}  // namespace base::log
