// The logs and time-series formats (logs_frame.h, series_frame.h): answers
// read by both roads (the direct reader and the general one), shaped, encoded,
// and read back by the independent Arrow reader.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "frames/arrow.h"
#include "frames/testing/arrow_oracle.h"
#include "pkg/plugin/client/query_response.h"
#include "pkg/plugin/fields/answer_reader.h"
#include "pkg/plugin/fields/logs_frame.h"
#include "pkg/plugin/fields/metrics_frame.h"
#include "pkg/plugin/fields/series_frame.h"

namespace quarnix {
namespace {

// The quotes are there on purpose: the query is copied into the frames' JSON metadata, where they
// must come out escaped, as kLogsMeta and kSeriesMeta show.
constexpr std::string_view kQuery = "from app.logs pragma comment.app=\"x\"";

// `piece` `times` times, with `separator` between.
std::string Joined(std::string_view piece, int times, std::string_view separator) {
  // The separator goes before every piece but the first, so Joined("b", 3, "|") gives b|b|b, and 0
  // times gives an empty string.
  std::string out;
  for (int i = 0; i < times; ++i) out += StrCat(i > 0 ? separator : "", piece);
  return out;
}

// The metadata comes before the rows because the direct reader declines the other order, and
// ReadTable counts a decline as a failure.
std::string Answer(std::string_view metadata, std::string_view rows) {
  return StrCat(R"({"object":{"metadata":)", metadata, R"(,"d":)", rows, "}}");
}

// Every column kind; nulls in a text, a number and a truth value; the last
// row repeats the first.
const std::string kLogAnswer =
    Answer(R"([{"type":"timestamp","name":"t","index":0},{"type":"str","name":"level","index":1},)"
           R"({"type":"str","name":"host","index":2},{"type":"str","name":"msg","index":3},)"
           R"({"type":"float8","name":"n","index":4},{"type":"bool","name":"ok","index":5}])",
           R"([[1000,"info","web-1","started up",1.5,true],[3000,"ERROR","web-2",null,null,false],)"
           R"([2000,"info","web-1","a=b \"q\"\n",2,null],[1000,"info","web-1","started up",1.5,true]])");

// Label texts far longer than the rest, made of bytes that grow sixfold
// when escaped, so that their rows outgrow the room the labels were given:
// one longer than the labels writer escapes in place, then rows of two
// shorter ones, the same row eleven times, during which the labels pass from
// the heap to mapped pages with a row half written.
const std::string kLongLabels = Answer(
    R"([{"type":"timestamp","name":"t","index":0},{"type":"str","name":"msg","index":1},)"
    R"({"type":"double","name":"n","index":2},{"type":"str","name":"tag","index":3},)"
    R"({"type":"str","name":"note","index":4}])",
    StrCat(R"([[1000,"a",0.125,")", std::string(5000, '<'), R"(\"",null],)",
           Joined(StrCat(R"([2000,"b",0.5,")", std::string(4000, '>'), R"(",")", std::string(4000, '>'), R"("])"), 11,
                  ","),
           "]"));

// Two time columns, the level named "Severity", no message column.
const std::string kTwoTimes =
    Answer(R"([{"type":"timestamp","name":"seen","index":0},{"type":"timestamp","name":"at","index":1},)"
           R"({"type":"str","name":"Severity","index":2},{"type":"int4","name":"code","index":3}])",
           R"([[5,1700000000250,"warn",7]])");

// Two label columns, two value columns, rows out of time order, a null label
// and a null value.
const std::string kSeriesAnswer =
    Answer(R"([{"type":"timestamp","name":"t","index":0},{"type":"str","name":"host","index":1},)"
           R"({"type":"str","name":"level","index":2},{"type":"int8","name":"n","index":3},)"
           R"({"type":"double","name":"m","index":4},{"type":"bool","name":"ok","index":5}])",
           R"([[3000,"web-1","info",1,10,true],[1000,"web-2","info",2,null,false],)"
           R"([2000,"web-1","info",3,30,true],[1500,"web-1",null,4,40,true]])");

// Has a number but no time, so both formats must refuse it, each with its own message.
const std::string kNoTime =
    Answer(R"([{"type":"str","name":"host","index":0},{"type":"int8","name":"n","index":1}])", R"([["a",1]])");
// Has a time and a label but nothing to plot: the time-series format must refuse it for want of a
// number column.
const std::string kNoNumber =
    Answer(R"([{"type":"timestamp","name":"t","index":0},{"type":"str","name":"host","index":1}])", R"([[1,"a"]])");
// The rows run backwards in time, so the series has to be sorted and each value must move with its
// time: 1000 with 2, then 2000 with 1.
const std::string kNumbersOnly = Answer(
    R"([{"type":"timestamp","name":"t","index":0},{"type":"int8","name":"n","index":1}])", R"([[2000,1],[1000,2]])");
// The same in time order (the times may repeat), with a null in one of two
// value columns.
const std::string kNumbersInOrder =
    Answer(R"([{"type":"timestamp","name":"t","index":0},{"type":"int8","name":"n","index":1},)"
           R"({"type":"double","name":"m","index":2}])",
           R"([[1000,2,0.5],[1000,3,null],[2000,1,1.5]])");
// Columns without rows are not an error. Each format still gives a frame with its fields, all of
// them empty.
const std::string kNoRows =
    Answer(R"([{"type":"timestamp","name":"t","index":0},{"type":"int8","name":"n","index":1}])", "[]");

// The table frame of `answer` and its null cells, by the direct reader (or,
// `general`, the general road).
struct Table {
  // Stays null when the answer could not be read, so a caller has to check it before shaping the
  // table.
  std::unique_ptr<Frame> frame;
  NullCells nulls;
};

// Reads one answer by the chosen road into the same pair of results. Failures are reported with
// EXPECT because gtest's ASSERT macros work only in functions that return void; the null frame
// then tells the caller to stop.
Table ReadTable(const std::string& answer, bool general) {
  Table table;
  if (general) {
    Result<QueryResponse> decoded = DecodeQueryResponse(answer);
    EXPECT_TRUE(decoded.ok());
    if (!decoded.ok()) return table;
    Result<std::unique_ptr<Frame>> frame = metricsFrame("metrics", *decoded, "A", &table.nulls);
    EXPECT_TRUE(frame.ok());
    if (frame.ok()) table.frame = std::move(*frame);
    return table;
  }
  PageVector<char> body;
  // Reserves the padding that the direct reader overwrites past the end, while the size stays that
  // of the answer.
  body.reserve(answer.size() + kJsonPadding);
  body.append(answer.data(), answer.size());
  Result<std::unique_ptr<Frame>> frame = ReadMetricsFrame("metrics", body, "A", &table.nulls);
  // A null frame fails as well: every answer in these tests is of the usual form, and a decline
  // would leave the direct road untested. If the Result is ok at this point, the frame must have
  // been null, hence the wording of the message.
  EXPECT_TRUE(frame.ok() && *frame != nullptr)
      << (frame.ok() ? "the direct reader declined " : frame.error().message() + " from ") << answer;
  if (frame.ok()) table.frame = std::move(*frame);
  return table;
}

// Turns pairs of hex digits into bytes: "7b22" becomes {" since 7b is the opening brace and 22 the
// quote. The loop condition leaves a single digit at the end aside.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The independent reader's view of one frame file, as lines:
//   frame <name> <refId> <meta>
//   <field> <tstype>[ <labels>]: <value>|<value>...
// Binary values shown as their text; ids as h0, h1... by first appearance,
// with their repeat suffix.
std::string OracleView(const std::string& file) {
  // Reduces a file to text that can be compared with the `want` of a case. Output that is not a
  // JSON object becomes "unreadable", which matches no case. Below this check the code relies on
  // the oracle's layout: metadata as [key, value] pairs, and fields that each have a name,
  // metadata and values.
  Result<JsonValue> doc = ParseJson(RunArrowOracle(file));
  if (!doc.ok() || !doc->IsObject()) return "unreadable";
  const JsonObject& root = *doc->AsObject();
  std::map<std::string, std::string> schema;
  for (const JsonValue& pair : *root.at("metadata").AsArray()) {
    schema[*(*pair.AsArray())[0].AsString()] = *(*pair.AsArray())[1].AsString();
  }
  // Looking up a missing key in the map gives an empty string, so an absent name or refId shows up
  // as a gap in the line and fails the comparison.
  std::string out = StrCat("frame ", schema["name"], " ", schema["refId"], " ", schema["meta"], "\n");
  for (const JsonValue& field_value : *root.at("fields").AsArray()) {
    const JsonObject& field = *field_value.AsObject();
    const std::string& name = *field.at("name").AsString();
    std::map<std::string, std::string> metadata;
    for (const JsonValue& pair : *field.at("metadata").AsArray()) {
      metadata[*(*pair.AsArray())[0].AsString()] = *(*pair.AsArray())[1].AsString();
    }
    StrAppend(out, name, " ", metadata["tstype"]);
    // Labels are shown only when the field has them, so a series without any reads "n number:" and
    // cannot be confused with one whose label set is empty.
    if (metadata.contains("labels")) StrAppend(out, " ", metadata["labels"]);
    out += ":";
    // Begun anew for each field, so the numbering starts at h0 in each frame.
    std::map<std::string, std::string> ids;
    // A space before the first value and a bar before the others. A field without values therefore
    // ends at its colon, as the cases without rows expect.
    std::string separator = " ";
    for (const JsonValue& v : *field.at("values").AsArray()) {
      out += separator;
      separator = "|";
      // Tested before the type, so a null always reads "null". An empty place between two bars is
      // thus an empty string, which is what the logs body holds for a null message.
      if (v.IsNull()) {
        out += "null";
      } else if (metadata["tstype"] == "other") {
        // The oracle gives binary values as hex digits; here these are the JSON texts of the log
        // labels.
        out += Unhex(*v.AsString());
      } else if (name == "id") {
        // The hash itself is not part of the expectation, only its form: at least 16 characters,
        // the first 16 of them lowercase hex digits.
        const std::string& id = *v.AsString();
        EXPECT_TRUE(id.size() >= 16 && id.substr(0, 16).find_first_not_of("0123456789abcdef") == std::string::npos)
            << id;
        // The name is built before anything is inserted, so the first hash becomes h0 and the
        // second h1, while a hash seen before keeps its name. A repeated row whose id is the first
        // hash followed by _1 then reads h0_1.
        auto [it, added] = ids.try_emplace(id.substr(0, 16), StrCat("h", ids.size()));
        // The check above does not stop the test, so the start is capped at the length: substr
        // throws when it starts past the end.
        out += it->second + id.substr(std::min<size_t>(16, id.size()));
      } else if (v.IsString()) {
        out += *v.AsString();
      } else {
        out += v.ToJson();
      }
    }
    out += "\n";
  }
  return out;
}

enum class Format { kLogs, kTimeSeries };

// One answer in one format with what must come out. `columns` matters to the logs format alone,
// and `answer` points to one of the constants above, which outlive the test.
struct FormatCase {
  std::string what;
  const std::string* answer;
  Format format;
  LogColumnNames columns;
  std::string want;  // the frames as OracleView shows them, or the error message
};

// In a raw string the backslashes are real characters, so this is the metadata byte for byte, with
// the quotes of kQuery escaped as JSON needs.
constexpr char kLogsMeta[] =
    R"({"type":"log-lines","typeVersion":[0,0],"preferredVisualisationType":"logs","executedQueryString":"from app.logs pragma comment.app=\"x\""})";
constexpr char kSeriesMeta[] =
    R"({"type":"timeseries-multi","typeVersion":[0,1],"executedQueryString":"from app.logs pragma comment.app=\"x\""})";

// Shapes each answer twice, once from each road's table, and asks first that both give the same
// bytes and then that the result is the expected one.
TEST(FormatsTest, AnswersBecomeTheFramesOfTheirFormat) {
  // Times go in as milliseconds and come out as nanoseconds, so 1000 reads 1000000000. Setting
  // names match without regard to case: "MSG" finds msg. A setting that names no column falls back
  // to the default, so "nope" gives the first time column, and a body made of name=value pairs
  // since no message column exists.
  const std::vector<FormatCase> cases = {
      {"logs, default columns: the message and level columns found by their names",
       &kLogAnswer,
       Format::kLogs,
       {},
       StrCat("frame logs A ", kLogsMeta, "\n",
              "timestamp time: 1000000000|3000000000|2000000000|1000000000\n"
              "body string: started up||a=b \"q\"\n|started up\n"
              "severity string: info|ERROR|info|info\n"
              "id string: h0|h1|h2|h0_1\n"
              R"(labels other: {"host":"web-1","n":"1.5","ok":"true"}|{"host":"web-2","ok":"false"}|)"
              R"({"host":"web-1","n":"2"}|{"host":"web-1","n":"1.5","ok":"true"})"
              "\n")},
      {"logs, the three settings",
       &kLogAnswer,
       Format::kLogs,
       {"T", "MSG", "host"},
       StrCat("frame logs A ", kLogsMeta, "\n",
              "timestamp time: 1000000000|3000000000|2000000000|1000000000\n"
              "body string: started up||a=b \"q\"\n|started up\n"
              "severity string: web-1|web-2|web-1|web-1\n"
              "id string: h0|h1|h2|h0_1\n"
              R"(labels other: {"level":"info","n":"1.5","ok":"true"}|{"level":"ERROR","ok":"false"}|)"
              R"({"level":"info","n":"2"}|{"level":"info","n":"1.5","ok":"true"})"
              "\n")},
      {"logs, long labels escaped",
       &kLongLabels,
       Format::kLogs,
       {},
       StrCat("frame logs A ", kLogsMeta, "\n", "timestamp time: 1000000000|", Joined("2000000000", 11, "|"), "\n",
              "body string: a|", Joined("b", 11, "|"), "\n",  //
              "id string: h0|h1|h1_1|h1_2|h1_3|h1_4|h1_5|h1_6|h1_7|h1_8|h1_9|h1_10\n",
              R"(labels other: {"n":"0.125","tag":")", Joined("\\u003c", 5000, ""), R"(\""}|)",
              Joined(StrCat(R"({"n":"0.5","tag":")", Joined("\\u003e", 4000, ""), R"(","note":")",
                            Joined("\\u003e", 4000, ""), R"("})"),
                     11, "|"),
              "\n")},
      {"logs, the time column chosen, level found as Severity",
       &kTwoTimes,
       Format::kLogs,
       {"at", "", ""},
       StrCat("frame logs A ", kLogsMeta, "\n",
              "timestamp time: 1700000000250000000\n"
              "body string: seen=1970-01-01T00:00:00.005Z Severity=warn code=7\n"
              "severity string: warn\n"
              "id string: h0\n"
              R"(labels other: {"seen":"1970-01-01T00:00:00.005Z","code":"7"})"
              "\n")},
      {"logs, settings naming no column",
       &kTwoTimes,
       Format::kLogs,
       {"nope", "nope", "code"},
       StrCat("frame logs A ", kLogsMeta, "\n",
              "timestamp time: 5000000\n"
              "body string: at=2023-11-14T22:13:20.250Z Severity=warn code=7\n"
              "severity string: 7\n"
              "id string: h0\n"
              R"(labels other: {"at":"2023-11-14T22:13:20.250Z","Severity":"warn"})"
              "\n")},
      {"logs, no time column",
       &kNoTime,
       Format::kLogs,
       {},
       "the logs format needs a time column (of type timestamp), and the answer has none"},
      {"logs, no rows",
       &kNoRows,
       Format::kLogs,
       {},
       StrCat("frame logs A ", kLogsMeta, "\n", "timestamp time:\nbody string:\nid string:\nlabels other:\n")},
      {"time series, several label sets",
       &kSeriesAnswer,
       Format::kTimeSeries,
       {},
       StrCat("frame n A ", kSeriesMeta, "\n", "time time: 2000000000|3000000000\n",
              R"(n number {"host":"web-1","level":"info"}: 3|1)", "\n",  //
              "frame n A ", kSeriesMeta, "\n", "time time: 1000000000\n",
              R"(n number {"host":"web-2","level":"info"}: 2)", "\n",  //
              "frame n A ", kSeriesMeta, "\n", "time time: 1500000000\n", R"(n number {"host":"web-1"}: 4)", "\n",
              "frame m A ", kSeriesMeta, "\n", "time time: 2000000000|3000000000\n",
              R"(m number {"host":"web-1","level":"info"}: 30|10)", "\n",  //
              "frame m A ", kSeriesMeta, "\n", "time time:\n", R"(m number {"host":"web-2","level":"info"}:)", "\n",
              "frame m A ", kSeriesMeta, "\n", "time time: 1500000000\n", R"(m number {"host":"web-1"}: 40)", "\n")},
      {"time series, a second time column left out",
       &kTwoTimes,
       Format::kTimeSeries,
       {},
       StrCat("frame code A ", kSeriesMeta, "\n", "time time: 5000000\n", R"(code number {"Severity":"warn"}: 7)",
              "\n")},
      {"time series, no text column",
       &kNumbersOnly,
       Format::kTimeSeries,
       {},
       StrCat("frame n A ", kSeriesMeta, "\n", "time time: 1000000000|2000000000\n", "n number: 2|1\n")},
      {"time series, no text column, rows in time order",
       &kNumbersInOrder,
       Format::kTimeSeries,
       {},
       StrCat("frame n A ", kSeriesMeta, "\n", "time time: 1000000000|1000000000|2000000000\n", "n number: 2|3|1\n",
              "frame m A ", kSeriesMeta, "\n", "time time: 1000000000|2000000000\n", "m number: 0.5|1.5\n")},
      {"time series, no rows",
       &kNoRows,
       Format::kTimeSeries,
       {},
       StrCat("frame n A ", kSeriesMeta, "\n", "time time:\n", "n number:\n")},
      {"time series, no time column",
       &kNoTime,
       Format::kTimeSeries,
       {},
       "the time_series format needs a time column (of type timestamp), and the answer has none"},
      {"time series, no number column",
       &kNoNumber,
       Format::kTimeSeries,
       {},
       "the time_series format needs a number column, and the answer has none"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    // One slot for each road, filled by the loop below and compared after it.
    std::vector<std::string> files[2];  // by the direct reader, by the general road
    std::string errors[2];
    for (int general = 0; general < 2; ++general) {
      // Read anew for each road and case, because LogsFrame takes the table's frame over.
      Table table = ReadTable(*c.answer, general == 1);
      // Has to stop the test, as the frame is dereferenced below.
      ASSERT_NE(table.frame, nullptr);
      // Starts as an empty list and not as an error, so that the single logs frame can be pushed
      // into it and both formats continue with the same type.
      Result<std::vector<std::unique_ptr<Frame>>> frames = std::vector<std::unique_ptr<Frame>>();
      if (c.format == Format::kLogs) {
        // Columns not used as time, message or level end up in the labels as text, and null cells
        // are left out: the second row of kLogAnswer keeps only host and ok.
        Result<std::unique_ptr<Frame>> logs = LogsFrame("logs", std::move(table.frame), table.nulls, c.columns, kQuery);
        if (logs.ok()) {
          frames->push_back(std::move(*logs));
        } else {
          frames = logs.error();
        }
      } else {
        // Gives one frame for each number column and label set, the sets in order of first
        // appearance. In kSeriesAnswer, web-1 with info has rows at 3000 and 2000, so n reads 3|1
        // once sorted by time. The only m of web-2 is null, which leaves that frame without rows.
        frames = SeriesFrames(*table.frame, table.nulls, kQuery);
      }
      if (!frames.ok()) {
        errors[general] = frames.error().message();
        // The files of this road stay empty. If only one road fails, both comparisons after the
        // loop report it.
        continue;
      }
      Result<std::vector<std::string>> encoded = EncodeFrames(*frames);
      ASSERT_TRUE(encoded.ok()) << encoded.error().message();
      files[general] = *encoded;
    }
    // Compares the encoded bytes, so the independent reader needs to look at the files of one road
    // only.
    EXPECT_EQ(files[0], files[1]) << "the two roads give different frames";
    EXPECT_EQ(errors[0], errors[1]);
    // An error was returned, so `want` must be its message. A case that expects an error but gets
    // frames fails at the last comparison instead.
    if (!errors[0].empty()) {
      EXPECT_EQ(errors[0], c.want);
      continue;
    }
    std::string seen;
    // The views are joined in the order of the frames, so that order is checked along with their
    // content.
    for (const std::string& file : files[0]) seen += OracleView(file);
    EXPECT_EQ(seen, c.want);
  }
}

}  // namespace
}  // namespace quarnix
