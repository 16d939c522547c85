#include "tools/host_driver/frame_output.h"

#include <gtest/gtest.h>

namespace quarnix::driver {
namespace {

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
  EXPECT_EQ(table.find("1970-01-01"), std::string::npos) << table;
}

TEST(FrameOutputTest, FrameWithoutFieldsIsOneLine) {
  Frame frame("metrics");
  frame.SetRefID("B");
  EXPECT_EQ(FormatTable(frame, TableOptions()), "frame \"metrics\" (refId B): 0 rows, 0 fields\n");
}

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

}  // namespace
}  // namespace quarnix::driver
