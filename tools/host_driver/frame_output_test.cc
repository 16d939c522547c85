/*
 * Builds small frames by hand and compares the text and JSON made from them, mostly as complete
 * strings, so that padding and line ends count. The sample frame goes through both the table and
 * the JSON writer, which treat its long text differently. Frames with metadata go through
 * FormatFrame, which checks the choice of form as well.
 */
#include "tools/host_driver/frame_output.h"

#include <gtest/gtest.h>

namespace quarnix::driver {
namespace {

// Two rows with the cases the formats treat apart: a time with milliseconds and the epoch, a text
// with a tab, a fraction and a whole number, both truth values and a null. The frame owns the
// fields; the pointers from AddField serve to fill them. Times are nanoseconds since 1970.
Frame SampleFrame() {
  Frame frame("metrics");
  frame.SetRefID("A");
  Field* t = frame.AddField(std::make_unique<Field>("eventdate", FieldKind::kTime));
  Field* s = frame.AddField(std::make_unique<Field>("host", FieldKind::kString));
  Field* n = frame.AddField(std::make_unique<Field>("latency", FieldKind::kFloat64));
  Field* b = frame.AddField(std::make_unique<Field>("cached", FieldKind::kBool));
  Field* ns = frame.AddField(std::make_unique<Field>("note", FieldKind::kNullableString));
  EXPECT_FALSE(t->AppendTime(1737644478657000000));
  EXPECT_FALSE(t->AppendTime(0));
  EXPECT_FALSE(s->AppendString("www.example"));
  EXPECT_FALSE(s->AppendString("tab\there and a long tail"));
  EXPECT_FALSE(n->AppendFloat64(12.5));
  EXPECT_FALSE(n->AppendFloat64(1500));
  EXPECT_FALSE(b->AppendBool(true));
  EXPECT_FALSE(b->AppendBool(false));
  EXPECT_FALSE(ns->AppendNull());
  EXPECT_FALSE(ns->AppendString("x"));
  return frame;
}

// With a limit of 16 the long text keeps 13 characters, "tab here and ", plus three dots. The
// first time is 24 characters long and is not cut. The numbers stand at the right of a column 7
// wide, a width set by its header.
TEST(FrameOutputTest, TableAlignsColumnsAndCutsLongTexts) {
  TableOptions options;
  options.max_width = 16;
  EXPECT_EQ(FormatTable(SampleFrame(), options),
            "frame \"metrics\" (refId A): 2 rows, 5 fields\n"
            "eventdate                 host              latency  cached  note\n"
            "Time                      String            Float64  Bool    NullableString\n"
            "2025-01-23T15:01:18.657Z  www.example          12.5  true    null\n"
            "1970-01-01T00:00:00Z      tab here and ...     1500  false   x\n");
}

TEST(FrameOutputTest, TableSaysHowManyRowsItLeftOut) {
  TableOptions options;
  options.max_rows = 1;
  std::string table = FormatTable(SampleFrame(), options);
  EXPECT_NE(table.find("... 1 more rows (--max-rows 0 shows all)\n"), std::string::npos) << table;
  // The epoch stands in the second row alone, so finding its date would mean that the hidden row
  // was printed.
  EXPECT_EQ(table.find("1970-01-01"), std::string::npos) << table;
}

TEST(FrameOutputTest, FrameWithoutFieldsIsOneLine) {
  Frame frame("metrics");
  frame.SetRefID("B");
  EXPECT_EQ(FormatTable(frame, TableOptions()), "frame \"metrics\" (refId B): 0 rows, 0 fields\n");
}

// The tab survives as an escape and the long text is whole, unlike in the table. No "meta" member
// appears, as the sample frame sets none.
TEST(FrameOutputTest, JsonKeepsEveryValueAndItsKind) {
  std::string text;
  JsonWriter out(text);
  WriteFrameJson(out, SampleFrame());
  EXPECT_EQ(
      text,
      "{\"name\":\"metrics\",\"refId\":\"A\",\"fields\":["
      "{\"name\":\"eventdate\",\"type\":\"Time\",\"values\":[\"2025-01-23T15:01:18.657Z\",\"1970-01-01T00:00:00Z\"]},"
      "{\"name\":\"host\",\"type\":\"String\",\"values\":[\"www.example\",\"tab\\there and a long tail\"]},"
      "{\"name\":\"latency\",\"type\":\"Float64\",\"values\":[12.5,1500]},"
      "{\"name\":\"cached\",\"type\":\"Bool\",\"values\":[true,false]},"
      "{\"name\":\"note\",\"type\":\"NullableString\",\"values\":[null,\"x\"]}]}");
}

// The body is added before the severity but shown after it, and "labels" is not shown. The line
// break in the second body becomes a blank, which keeps one line per row; "info" is padded to the
// five characters of "error".
TEST(FrameOutputTest, LogsFrameIsShownAsLogLines) {
  Frame frame("logs");
  frame.SetRefID("A");
  frame.set_meta(R"({"type":"log-lines","typeVersion":[0,0]})");
  Field* t = frame.AddField(std::make_unique<Field>("timestamp", FieldKind::kTime));
  Field* body = frame.AddField(std::make_unique<Field>("body", FieldKind::kString));
  Field* level = frame.AddField(std::make_unique<Field>("severity", FieldKind::kString));
  frame.AddField(std::make_unique<Field>("labels", FieldKind::kJson));
  EXPECT_FALSE(t->AppendTime(1737644478657000000));
  EXPECT_FALSE(t->AppendTime(0));
  EXPECT_FALSE(body->AppendString("request completed"));
  EXPECT_FALSE(body->AppendString("two\nlines"));
  EXPECT_FALSE(level->AppendString("info"));
  EXPECT_FALSE(level->AppendString("error"));
  EXPECT_FALSE(frame.fields()[3]->AppendString("{}"));
  EXPECT_FALSE(frame.fields()[3]->AppendString("{}"));
  EXPECT_EQ(FormatFrame(frame, TableOptions()),
            "logs (refId A): 2 lines\n"
            "2025-01-23T15:01:18.657Z  info   request completed\n"
            "1970-01-01T00:00:00Z  error  two lines\n");
}

// The labels sit on the value field, not on the frame, and still end up in the title.
TEST(FrameOutputTest, SeriesFrameIsATableUnderItsLabels) {
  Frame frame("latency");
  frame.SetRefID("B");
  frame.set_meta(R"({"type":"timeseries-multi","typeVersion":[0,1]})");
  Field* t = frame.AddField(std::make_unique<Field>("time", FieldKind::kTime));
  Field* v = frame.AddField(std::make_unique<Field>(
      "latency", FieldKind::kFloat64, std::map<std::string, std::string>{{"host", "a"}, {"method", "GET"}}));
  EXPECT_FALSE(t->AppendTime(0));
  EXPECT_FALSE(v->AppendFloat64(2.5));
  EXPECT_EQ(FormatFrame(frame, TableOptions()),
            "series latency{host=\"a\", method=\"GET\"} (refId B): 1 point\n"
            "time                  latency\n"
            "Time                  Float64\n"
            "1970-01-01T00:00:00Z      2.5\n");
  std::string text;
  JsonWriter out(text);
  WriteFrameJson(out, frame);
  // The metadata has to reach the JSON as an object with its members in the order set above, not
  // as a quoted string.
  EXPECT_NE(
      text.find(
          "{\"name\":\"latency\",\"refId\":\"B\",\"meta\":{\"type\":\"timeseries-multi\",\"typeVersion\":[0,1]},"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace quarnix::driver
