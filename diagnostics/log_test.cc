/*
 * Checks the loggers from the outside: tests log through the default and serving roots or a logger
 * on a descriptor, then compare the resulting text. For the root loggers a LogCapture stands in
 * for the process's error stream while it is in scope, and when given a time it also fixes the
 * clock, so whole lines can be compared byte for byte. The descriptor tests go around the capture
 * and use in-memory files and pipes. The last test needs a fresh process, since the log's output
 * descriptor is taken once per process and cannot be taken again.
 */
#include "diagnostics/log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics/log_hooks.h"
#include "diagnostics/testing/log_capture.h"

namespace quarnix {
namespace {

// 2025-01-23T13:01:18.657123456Z
const TimePoint kFixedTime = TimeFromUnixNanos(1737637278657123456);
// kFixedTime as seen 3600 seconds east of UTC: 13:01:18 becomes 14:01:18, and the nanoseconds
// 657123456 are cut, not rounded, to 657123 microseconds. Tests that use this stamp must pass 3600
// to their LogCapture.
constexpr std::string_view kStamp = R"("@timestamp":"2025-01-23T14:01:18.657123+01:00")";

// Builds a line without its line feed by plain concatenation. Nothing is escaped here, so
// `message` and `rest` must already be in JSON form, and a `rest` that isn't empty must begin with
// its own comma. It fits records whose extra members sort after "@timestamp"; lines with members
// before that are spelled out in full by their tests.
std::string Expected(std::string_view level, std::string_view message, std::string_view rest) {
  std::string line = R"({"@level":")";
  line += level;
  line += R"(","@message":")";
  line += message;
  line += "\",";
  line += kStamp;
  line += rest;
  line += "}";
  return line;
}

// One logging call and the line it must give. `expected` leaves out the line feed, which the loop
// that runs the cases adds.
struct LineCase {
  std::string name;
  std::function<void(const Logger&)> log;
  std::string expected;
};

TEST(LogLineTest, WritesMembersInByteOrderWithRenderedValues) {
  const std::vector<std::string> tags = {"a", "b<c>"};
  const Error failure = Error::New("search failed: \"timeout\"");
  // A default-made Error holds no failure and must be written as null, not as an empty text.
  const Error no_failure;
  const LogJson settings{R"({"endpoint":"https://x/","pragma":""})"};
  const std::vector<LineCase> cases = {
      {"message only", [](const Logger& l) { l.Info("hello"); }, Expected("info", "hello", "")},
      {"keys sorted by byte order",
       [](const Logger& l) {
         // Byte order puts capitals before small letters, so "Zeta" leads; "dsName" precedes
         // "dsUID" because N is below U, and "duration" comes last because u is above s.
         l.Debug("m", {"duration", "1s", "dsUID", "u", "Zeta", 1, "dsName", "n"});
       },
       Expected("debug", "m", R"(,"Zeta":1,"dsName":"n","dsUID":"u","duration":"1s")")},
      {"numbers",
       [](const Logger& l) {
         // The two large integers would lose digits if they passed through a double: the first is
         // the top of the uint64 range, the second is -(2^53 + 1). The doubles check where
         // exponents begin and that 100.0 loses its fraction.
         l.Warn("n", {"a", -5, "b", 0.5, "c", 1e21, "d", 1e-7, "e", std::numeric_limits<uint64_t>::max(), "f", 100.0,
                      "g", int64_t{-9007199254740993}});
       },
       Expected("warn", "n",
                R"(,"a":-5,"b":0.5,"c":1e+21,"d":1e-7,"e":18446744073709551615,"f":100,"g":-9007199254740993)")},
      {"truth values, lists, errors, records, null",
       [&](const Logger& l) {
         l.Error("v", {"bool", false, "list", tags, "err", failure, "ok", no_failure, "settings", settings, "absent",
                       nullptr});
       },
       Expected("error", "v",
                R"(,"absent":null,"bool":false,"err":"search failed: \"timeout\"","list":["a","b\u003cc\u003e"],)"
                R"("ok":null,"settings":{"endpoint":"https://x/","pragma":""})")},
      {"values of every kind in key order",
       [&](const Logger& l) {
         // The keys already ascend, sort after the "@" members and come with no fixed pairs, which
         // are the conditions log_record.h sets for the compact form. The expected text is the
         // same as sorting would give, so both ways must agree on each kind of value.
         l.Debug("m", {"a", "t", "b", -5, "c", std::numeric_limits<uint64_t>::max(), "d", 0.5, "e", true, "f", tags,
                       "g", failure, "h", nullptr, "i", settings});
       },
       Expected("debug", "m",
                R"(,"a":"t","b":-5,"c":18446744073709551615,"d":0.5,"e":true,"f":["a","b\u003cc\u003e"],)"
                R"("g":"search failed: \"timeout\"","h":null,"i":{"endpoint":"https://x/","pragma":""})")},
      {"escaping of message and values",
       [](const Logger& l) {
         l.Info("a<b>&c", {"query", "x\ny\r\t\x01\"\\ \xE2\x80\xA8 \xff \xC2\xB5"});
       },
       Expected("info", R"(a\u003cb\u003e\u0026c)", R"(,"query":"x\ny\r\t\u0001\"\\ \u2028 \ufffd µ")")},
      {"later call key wins",
       [](const Logger& l) {
         l.Info("m", {"k", 1, "k", 2});
       },
       Expected("info", "m", R"(,"k":2)")},
      {"call pair replaces an @ member",
       [](const Logger& l) {
         // The replaced members keep their sorted places, and the 7 stays a number although the
         // logger's own level is a text.
         l.Info("m", {"@message", "replaced", "@level", 7});
       },
       R"({"@level":7,"@message":"replaced",)" + std::string(kStamp) + "}"},
      {"odd element count",
       [](const Logger& l) {
         // The element without a partner becomes a value under a key of its own, which sorts ahead
         // of "a" because capitals come first.
         l.Info("m", {"a", 1, "b"});
       },
       Expected("info", "m", R"(,"EXTRA_VALUE_AT_END":"b","a":1)")},
      {"single element", [](const Logger& l) { l.Info("m", {42}); },
       Expected("info", "m", R"(,"EXTRA_VALUE_AT_END":42)")},
      {"keys that are not text",
       [](const Logger& l) {
         l.Info("m", {1, "one", true, "yes", 2.5, "x", nullptr, "nil"});
       },
       // Byte order puts digits and "<" before "@".
       R"({"1":"one","2.5":"x","\u003cnil\u003e":"nil","@level":"info","@message":"m",)" + std::string(kStamp) +
           R"(,"true":"yes"})"},
      {"NaN value drops the pairs",
       [](const Logger& l) {
         // One value without a JSON form costs the record its other pairs too: "a" is gone, and
         // the warning member takes their place.
         l.Info("m", {"a", 1, "b", std::nan("")});
       },
       Expected("info", "m", R"(,"@warn":"logging contained values that don't serialize to json")")},
      {"infinity value drops the pairs",
       [](const Logger& l) {
         // The "@message" pair is dropped along with the infinity, so the record keeps the message
         // "m" of the call.
         l.Info("m", {"b", std::numeric_limits<double>::infinity(), "@message", "x"});
       },
       Expected("info", "m", R"(,"@warn":"logging contained values that don't serialize to json")")},
      {"explicitly unserializable value",
       [](const Logger& l) {
         l.Error("m", {"v", LogValue::Unserializable()});
       },
       Expected("error", "m", R"(,"@warn":"logging contained values that don't serialize to json")")},
  };
  for (const LineCase& c : cases) {
    // A new capture for each case, so that no text from the case before is left in it.
    LogCapture capture(kFixedTime, 3600);
    c.log(DefaultLogger());
    // Compares the whole captured text, so a second record or a missing line feed fails the case
    // as well.
    EXPECT_EQ(capture.Text(), c.expected + "\n") << c.name;
  }
}

// Finding the first line feed at the last byte proves that those in the message, the text and the
// list element were escaped. Parsing then shows that they come back as real line feeds.
TEST(LogLineTest, EveryRecordIsOneLineThatParses) {
  LogCapture capture;
  DefaultLogger().Info("multi\nline", {"text", "a\nb\n", "list", std::vector<std::string>{"x\ny"}});
  const std::string text = capture.Text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  auto record = LogRecord::Parse(text);
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->message(), "multi\nline");
  EXPECT_EQ(record->String("text"), "a\nb\n");
}

// The default root starts at debug and the serving root at trace, so of the three calls the first
// leaves no line. With no offset given to the capture the stamps end in Z.
TEST(LogLevelTest, RootsDropRecordsBelowTheirMinimum) {
  LogCapture capture(kFixedTime);
  DefaultLogger().Trace("default trace");
  DefaultLogger().Debug("default debug");
  ServingLogger().Trace("serving trace", {"count", 2});
  EXPECT_FALSE(DefaultLogger().Enabled(LogLevel::kTrace));
  EXPECT_TRUE(DefaultLogger().Enabled(LogLevel::kDebug));
  EXPECT_TRUE(ServingLogger().Enabled(LogLevel::kTrace));
  EXPECT_THAT(
      capture.Lines(),
      testing::ElementsAre(
          R"({"@level":"debug","@message":"default debug","@timestamp":"2025-01-23T13:01:18.657123Z"})",
          R"({"@level":"trace","@message":"serving trace","@timestamp":"2025-01-23T13:01:18.657123Z","count":2})"));
}

TEST(LogLevelTest, LevelNames) {
  EXPECT_EQ(LogLevelName(LogLevel::kTrace), "trace");
  EXPECT_EQ(LogLevelName(LogLevel::kDebug), "debug");
  EXPECT_EQ(LogLevelName(LogLevel::kInfo), "info");
  EXPECT_EQ(LogLevelName(LogLevel::kWarn), "warn");
  EXPECT_EQ(LogLevelName(LogLevel::kError), "error");
}

// Follows one key through the layers: "b" is 1 in `a`, 2 in `b`, and 3 in the line of the call
// that names it. The last call on `a` overrides "name" for that record alone, and the line from
// `root` shows that deriving leaves the parent unchanged.
TEST(DeriveTest, FixedPairsAreSortedReplacedAndOverriddenByCalls) {
  LogCapture capture(kFixedTime, 3600);
  const Logger root = DefaultLogger();
  // "name" is given twice in one list, and the later value stays.
  const Logger a = root.Derive({"name", "quarn", "b", 1, "name", "second"});
  const Logger b = a.Derive({"b", 2, "@module", "mux"});
  root.Info("root");
  a.Info("a");
  b.Info("b", {"b", 3, "c", true});
  a.Info("a again", {"name", "call"});
  EXPECT_THAT(capture.Lines(),
              testing::ElementsAre(Expected("info", "root", ""), Expected("info", "a", R"(,"b":1,"name":"second")"),
                                   R"({"@level":"info","@message":"b","@module":"mux",)" + std::string(kStamp) +
                                       R"(,"b":3,"c":true,"name":"second"})",
                                   Expected("info", "a again", R"(,"b":1,"name":"call")")));
}

// Fixed pairs follow the same rules as call pairs. A fixed NaN also takes the call's own "x" out
// of the record.
TEST(DeriveTest, OddFixedPairsAndUnserializableFixedValues) {
  LogCapture capture(kFixedTime, 3600);
  DefaultLogger().Derive({"a", 1, "tail"}).Info("odd");
  DefaultLogger().Derive({"bad", std::nan("")}).Info("nan", {"x", 1});
  EXPECT_THAT(capture.Lines(),
              testing::ElementsAre(
                  Expected("info", "odd", R"(,"EXTRA_VALUE_AT_END":"tail","a":1)"),
                  Expected("info", "nan", R"(,"@warn":"logging contained values that don't serialize to json")")));
}

// Fields collected before deriving replace the parent's fixed pairs of the same key, and among
// themselves the later "endpoint" wins. "team" has no rival and is kept.
TEST(DeriveTest, FromCollectedFields) {
  LogCapture capture(kFixedTime, 3600);
  LogFields fields;
  fields.Add("pluginID", "quarnix-datasource");
  fields.Add("endpoint", "queryData");
  fields.Add("endpoint", "checkHealth");
  const Logger base = DefaultLogger().Derive({"team", "blue", "pluginID", "old"});
  base.Derive(fields).Debug("Plugin Request Completed", {"status", "ok"});
  EXPECT_EQ(capture.Lines().at(0),
            Expected("debug", "Plugin Request Completed",
                     R"(,"endpoint":"checkHealth","pluginID":"quarnix-datasource","status":"ok","team":"blue")"));
}

// A derived logger has its parent's minimum level: trace is dropped below the default root and
// kept below the serving root, so a single record arrives.
TEST(DeriveTest, SharesTheParentsLevelAndOutput) {
  LogCapture capture;
  const Logger derived = DefaultLogger().Derive({"k", "v"});
  derived.Trace("dropped");
  EXPECT_FALSE(derived.Enabled(LogLevel::kTrace));
  const Logger serving = ServingLogger().Derive({"k", "v"});
  serving.Trace("kept");
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0].message(), "kept");
}

TEST(LogCaptureTest, FindsRecordsAndReadsMembers) {
  LogCapture capture;
  DefaultLogger().Info("first", {"n", 1});
  DefaultLogger().Error("request error", {"statusCode", 502, "error", "bad <gateway>", "ratio", 0.25});
  DefaultLogger().Info("first", {"n", 2});
  auto record = capture.Find("request error");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->level(), "error");
  EXPECT_EQ(record->Int("statusCode"), 502);
  EXPECT_EQ(record->String("error"), "bad <gateway>");
  // Raw gives the member's JSON as it stands in the line, quotes and escapes included, where
  // String above gives the decoded text.
  EXPECT_EQ(record->Raw("error"), R"("bad \u003cgateway\u003e")");
  EXPECT_EQ(record->Number("ratio"), 0.25);
  EXPECT_FALSE(record->Has("missing"));
  EXPECT_EQ(record->Keys(),
            (std::vector<std::string>{"@level", "@message", "@timestamp", "error", "ratio", "statusCode"}));
  EXPECT_EQ(capture.FindAll("first").size(), 2u);
  EXPECT_FALSE(capture.Find("never").has_value());
  capture.Clear();
  EXPECT_TRUE(capture.Lines().empty());
}

// While the inner capture lives, records go to it and not to the outer one. When it ends, the
// outer capture must get back both the records and its fixed time and offset, which the full line
// for "three" checks.
TEST(LogCaptureTest, NestedCaptureResumesTheOuterOneWithItsClock) {
  LogCapture outer(kFixedTime, 3600);
  DefaultLogger().Info("one");
  {
    LogCapture inner;
    DefaultLogger().Info("two");
    ASSERT_EQ(inner.Records().size(), 1u);
    // The inner capture was given no time, so its stamp must differ from the outer one's fixed
    // stamp.
    EXPECT_NE(inner.Records()[0].Raw("@timestamp"), outer.Records()[0].Raw("@timestamp"));
  }
  DefaultLogger().Info("three");
  EXPECT_THAT(outer.Lines(), testing::ElementsAre(Expected("info", "one", ""), Expected("info", "three", "")));
}

TEST(LogRecordTest, ParseIsStrict) {
  const std::vector<std::string> bad = {
      "",
      "[]",
      "{",
      R"({"a":1,})",
      R"({"a":1}x)",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":tru})",
      R"({"a":"\x"})",
      R"({"a":1,"a":2})",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xff\"}",
      R"({"a":"\ud800"})",
      R"({a:1})",
  };
  for (const std::string& line : bad) EXPECT_FALSE(LogRecord::Parse(line).ok()) << line;
  auto ok = LogRecord::Parse(R"({"a":[1,{"b":null}],"c":"\ud83d\ude00\u00b5","d":-1.5e+3})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->String("c"), "\xF0\x9F\x98\x80\xC2\xB5");
  EXPECT_EQ(ok->Raw("a"), R"([1,{"b":null}])");
  EXPECT_EQ(ok->Number("d"), -1500);
  // Int gives nothing for -1.5e+3, though its value is the whole number -1500.
  EXPECT_FALSE(ok->Int("d").has_value());
}

// Reads everything written to an in-memory file.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  // The logger wrote through this same descriptor, which leaves its offset at the end; without
  // going back to the start the first read would return nothing.
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Eight threads share one sink through loggers derived from the same root. Reading the file back
// shows whether the sink's lock kept each line whole and each thread's records in order.
TEST(ConcurrencyTest, ConcurrentRecordsStayWholeLines) {
  const int fd = memfd_create("log", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Logger root = Logger::ForFd(fd, LogLevel::kDebug);
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  const std::string big(10000, 'x');  // larger than a pipe's atomic write size
  {
    // The inner scope joins the threads as the vector is destroyed, so the file is complete before
    // it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const Logger l = root.Derive({"thread", t});
        // Every 50th record is the big one, 6 of the 300 per thread, so long and short writes mix.
        for (int i = 0; i < kRecords; ++i) l.Info("record", {"i", i, "payload", i % 50 == 0 ? big : "small"});
      });
    }
  }
  const std::string text = ReadAll(fd);
  close(fd);
  int lines = 0;
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto record = LogRecord::Parse(text.substr(start, end - start));
    ASSERT_TRUE(record.ok()) << record.error().message();
    // A missing "thread" member turns into -1, which the range check below rejects before it could
    // index `next`.
    const int t = static_cast<int>(record->Int("thread").value_or(-1));
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(record->Int("i"), next[t]++);  // each thread's records in order
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kRecords);
}

// Each root has its own lock, so the two can append to the one capture at the same time. Even
// threads use the default root and odd ones the serving root: 4 times 200 records must all arrive.
TEST(ConcurrencyTest, BothRootsUnderCapture) {
  LogCapture capture;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        const Logger l = (t % 2 == 0 ? DefaultLogger() : ServingLogger()).Derive({"t", t});
        for (int i = 0; i < 200; ++i) l.Debug("r", {"i", i});
      });
    }
  }
  EXPECT_EQ(capture.Records().size(), 800u);
  EXPECT_EQ(capture.Lines().size(), 800u);
}

TEST(OutputTest, ClosedReaderLosesTheRecordNotTheProcess) {
  // Ignores SIGPIPE if it still has its default action; otherwise the write to the readerless pipe
  // below would end the process.
  InitLogOutput();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  Logger::ForFd(fds[1], LogLevel::kTrace).Error("nobody reads this");
  close(fds[1]);
  SUCCEED();
}

// The write fails with a bad-descriptor error, which the sink must not retry or report.
TEST(OutputTest, ClosedDescriptorIsIgnored) {
  const int fd = memfd_create("log", MFD_CLOEXEC);
  close(fd);
  Logger::ForFd(fd, LogLevel::kTrace).Error("lost");
  SUCCEED();
}

// Runs in a fresh child process, where the root loggers have not been used:
// output taken at InitLogOutput() stays on the original stream after fd 2
// is redirected.
void LogAfterRedirectingStderr() {
  // Must come before the dup2 below, since this is where the log takes its duplicate of the
  // original fd 2.
  InitLogOutput();
  int fds[2];
  if (pipe(fds) != 0) std::_Exit(3);
  dup2(fds[1], 2);
  DefaultLogger().Info("after redirect");
  if (write(2, "plain", 5) != 5) std::_Exit(4);
  close(fds[1]);
  close(2);
  char buf[256];
  // Exactly five bytes are expected; a log line that had followed the redirection would make the
  // read longer.
  const ssize_t n = read(fds[0], buf, sizeof buf);
  // _Exit skips the atexit handlers, so the batched record has to be flushed by hand. The
  // differing exit codes tell which step failed.
  FlushLogOutput();
  std::_Exit(n == 5 && std::string_view(buf, 5) == "plain" ? 0 : 5);
}

TEST(OutputDeathTest, RedirectingStderrLaterDoesNotMoveTheLog) {
  // This style runs the test binary anew for the child, so its log output has not been set up yet.
  // EXPECT_EXIT then looks for the record in the child's original standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LogAfterRedirectingStderr(), testing::ExitedWithCode(0), R"("@message":"after redirect")");
}

}  // namespace
}  // namespace quarnix
