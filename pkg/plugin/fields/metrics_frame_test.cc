/*
 * Checks the conversion of search answers into frames, mostly end to end: a test writes the answer
 * as JSON text, decodes it, converts it and then reads the typed fields back or compares the error
 * text. Small helpers build the common four-column answer and reduce a frame to its field kinds
 * and lengths. Two parameterised suites hold the tables of frame shapes and of rejected cells,
 * where a new case is one more entry. The closing tests skip the JSON and hand prepared cells to
 * normalizeRow, which reaches field kinds that no column type name yields.
 */
#include "pkg/plugin/fields/metrics_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnix {
namespace {

using ::testing::ElementsAre;

// Passes a decoding error on as it is, so a caller that expects a failure should compare the
// message to know which step failed. The decoded response ends with this call, so texts read from
// the frame later must be held by the frame itself.
Result<std::unique_ptr<Frame>> Convert(std::string answer) {
  Result<QueryResponse> response = DecodeQueryResponse(std::move(answer));
  if (!response.ok()) return response.error();
  return metricsFrame("metrics", *response, "A");
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure it records
// the message and returns null, so callers assert on the pointer before they use it. The error is
// read only when the expectation fails.
std::unique_ptr<Frame> MustConvert(std::string answer) {
  Result<std::unique_ptr<Frame>> frame = Convert(std::move(answer));
  EXPECT_TRUE(frame.ok()) << frame.error().message();
  return frame.ok() ? std::move(frame).value() : nullptr;
}

// Gives the kinds in field order, so one ElementsAre checks their number as well as their order.
std::vector<FieldKind> Kinds(const Frame& frame) {
  std::vector<FieldKind> kinds;
  for (const auto& field : frame.fields()) kinds.push_back(field->kind());
  return kinds;
}

// Measures each field on its own, since a row shorter than the column list leaves the later fields
// shorter than the first ones.
std::vector<size_t> Lengths(const Frame& frame) {
  std::vector<size_t> lengths;
  for (const auto& field : frame.fields()) lengths.push_back(field->Len());
  return lengths;
}

// The columns of most cases: (str a, int8 b, timestamp t, bool f).
std::string FourColumns(std::string rows) {
  // The argument is the whole JSON array of rows with its outer brackets, for example
  // [["x",5,2123,true]]; the two braces added after it close "object" and the answer.
  return R"({"object":{"metadata":[{"type":"str","name":"a","index":0},)"
         R"({"type":"int8","name":"b","index":1},{"type":"timestamp","name":"t","index":2},)"
         R"({"type":"bool","name":"f","index":3}],"d":)" +
         rows + "}}";
}

TEST(GetTypeArrayTest, MapsTypeNamesExactly) {
  // The later entries are near misses: another case, a leading blank or an unlisted width must
  // fall through to String, which shows that names are neither trimmed nor folded.
  const std::vector<std::pair<std::string, FieldKind>> cases = {
      {"bool", FieldKind::kBool},        {"boolean", FieldKind::kBool},    {"int4", FieldKind::kFloat64},
      {"int8", FieldKind::kFloat64},     {"double", FieldKind::kFloat64},  {"float4", FieldKind::kFloat64},
      {"float8", FieldKind::kFloat64},   {"decimal", FieldKind::kFloat64}, {"timestamp", FieldKind::kTime},
      {"str", FieldKind::kString},       {"ip4", FieldKind::kString},      {"int16", FieldKind::kString},
      {"Timestamp", FieldKind::kString}, {"BOOL", FieldKind::kString},     {"Int8", FieldKind::kString},
      {"", FieldKind::kString},          {" bool", FieldKind::kString},
  };
  for (const auto& [name, kind] : cases) {
    EXPECT_EQ(getTypeArray(name), kind) << '"' << name << '"';
  }
  // Pins the enumerators' numbers as well as their names, so renumbering FieldKind fails here even
  // where the mapping itself still holds.
  EXPECT_EQ(static_cast<int>(getTypeArray("double")), 19);
  EXPECT_EQ(static_cast<int>(getTypeArray("str")), 21);
  EXPECT_EQ(static_cast<int>(getTypeArray("bool")), 23);
  EXPECT_EQ(static_cast<int>(getTypeArray("timestamp")), 25);
}

TEST(MetricsFrameTest, OneFieldPerColumnWithTheKindOfItsType) {
  std::unique_ptr<Frame> frame = MustConvert(FourColumns(R"([["x",5,2123,true]])"));
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->name(), "metrics");
  EXPECT_EQ(frame->refId(), "A");
  // Asserted rather than expected because the lines below index fields 0 to 3.
  ASSERT_THAT(Kinds(*frame), ElementsAre(FieldKind::kString, FieldKind::kFloat64, FieldKind::kTime, FieldKind::kBool));
  const auto& f = frame->fields();
  EXPECT_EQ(f[0]->name(), "a");
  EXPECT_EQ(f[3]->name(), "f");
  // Labels and config are left unset rather than set to something empty.
  EXPECT_FALSE(f[0]->labels().has_value());
  EXPECT_FALSE(f[0]->config().has_value());
  EXPECT_EQ(f[0]->TextAt(0), "x");
  EXPECT_EQ(f[1]->Float64At(0), 5.0);
  EXPECT_EQ(f[2]->TimeAt(0), 2'123'000'000);  // 2 s and 123 ms after the epoch
  EXPECT_TRUE(f[3]->BoolAt(0));
  EXPECT_EQ(frame->Rows(), 1u);
}

// The time cell has to be a number here, because a null in it would fail the whole conversion (see
// the NullInTime case below). 2000 gives s = 2 and m = 0, so 2,000,000,000 ns.
TEST(MetricsFrameTest, NullsBecomeTheEmptyValueOfTheirKind) {
  std::unique_ptr<Frame> frame = MustConvert(FourColumns(R"([[null,null,2000,null]])"));
  ASSERT_NE(frame, nullptr);
  const auto& f = frame->fields();
  EXPECT_EQ(f[0]->TextAt(0), "");
  EXPECT_EQ(f[1]->Float64At(0), 0.0);
  EXPECT_EQ(f[2]->TimeAt(0), 2'000'000'000);
  EXPECT_FALSE(f[3]->BoolAt(0));
}

// The cell is kept as text so that spellings such as 1.7e12 and -0.0 reach the JSON parser exactly
// as written.
struct TimestampCase {
  std::string millis;  // the cell as written in the answer
  int64_t unix_nanos;
};

// Truncation goes towards zero on both sides of the epoch: -2123.9 gives s = -2 and m =
// trunc(-123.9) = -123, so -2123 ms, where rounding down would give -2124. At the upper edge
// 9223372036854 ms is 9,223,372,036,854,000,000 ns, just under the signed 64-bit maximum of
// 9,223,372,036,854,775,807; one millisecond more no longer fits and is a case of the failure
// suite.
TEST(MetricsFrameTest, TimestampsDropFractionsOfAMillisecond) {
  const std::vector<TimestampCase> cases = {
      {"2123", 2'123'000'000},
      {"2123.9", 2'123'000'000},
      {"-250", -250'000'000},  // 0.25 s before the epoch
      {"-2123.9", -2'123'000'000},
      {"0.9", 0},
      {"-0.0", 0},
      {"1734000000035", 1'734'000'000'035'000'000},
      {"1.7e12", 1'700'000'000'000'000'000},
      {"9223372036854", 9'223'372'036'854'000'000},  // the last whole millisecond in range
      {"-9223372036854", -9'223'372'036'854'000'000},
  };
  for (const TimestampCase& c : cases) {
    std::unique_ptr<Frame> frame =
        MustConvert(R"({"object":{"metadata":[{"type":"timestamp","name":"t"}],"d":[[)" + c.millis + "]]}}");
    ASSERT_NE(frame, nullptr) << c.millis;
    EXPECT_EQ(frame->fields()[0]->TimeAt(0), c.unix_nanos) << c.millis;
  }
}

// Integers beyond 64 bits or beyond a double's 53-bit precision are rounded to the nearest double
// instead of being rejected. 18446744073709551615 (2^64 - 1) becomes 2^64, and the expected
// literal rounds the same way, so exact comparison is right here.
TEST(MetricsFrameTest, NumbersKeepTheirBinary64Value) {
  std::unique_ptr<Frame> frame =
      MustConvert(R"({"object":{"metadata":[{"type":"double","name":"v"}],)"
                  R"("d":[[1.5],[-7],[18446744073709551615],[123456789012345678901234567890],[0.1]]}})");
  ASSERT_NE(frame, nullptr);
  const Field& v = *frame->fields()[0];
  ASSERT_EQ(v.Len(), 5u);
  EXPECT_EQ(v.Float64At(0), 1.5);
  EXPECT_EQ(v.Float64At(1), -7.0);
  EXPECT_EQ(v.Float64At(2), 18446744073709551615.0);
  EXPECT_EQ(v.Float64At(3), 1.2345678901234568e29);
  EXPECT_EQ(v.Float64At(4), 0.1);
}

TEST(MetricsFrameTest, TextsAreStoredUnescaped) {
  std::unique_ptr<Frame> frame =
      MustConvert(R"({"object":{"metadata":[{"type":"ip4","name":"s"}],)"
                  R"("d":[["caf\u00e9"],["say \"hi\"\\"],["line1\nline2"],[""],["\ud83d\ude00"]]}})");
  ASSERT_NE(frame, nullptr);
  const Field& s = *frame->fields()[0];
  ASSERT_EQ(s.Len(), 5u);
  EXPECT_EQ(s.TextAt(0), "caf\xc3\xa9");
  EXPECT_EQ(s.TextAt(1), "say \"hi\"\\");
  EXPECT_EQ(s.TextAt(2), "line1\nline2");
  EXPECT_EQ(s.TextAt(3), "");
  EXPECT_EQ(s.TextAt(4), "\xf0\x9f\x98\x80");
}

// As the column is a String field, its cell has to be the text "true", and its null becomes the
// empty text rather than false.
TEST(MetricsFrameTest, BoolSpelledInCapitalsIsAStringColumn) {
  std::unique_ptr<Frame> frame =
      MustConvert(R"({"object":{"metadata":[{"type":"BOOL","name":"b"}],"d":[["true"],[null]]}})");
  ASSERT_NE(frame, nullptr);
  ASSERT_THAT(Kinds(*frame), ElementsAre(FieldKind::kString));
  EXPECT_EQ(frame->fields()[0]->TextAt(0), "true");
  EXPECT_EQ(frame->fields()[0]->TextAt(1), "");
}

// One answer that must convert, with the expected kind and length of each field in column order;
// both lists are empty for a frame without fields.
struct ShapeCase {
  std::string name;
  std::string answer;
  std::vector<FieldKind> kinds;
  std::vector<size_t> lengths;
};

class MetricsFrameShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// Compares lengths field by field, so frames with uneven fields can be described too.
TEST_P(MetricsFrameShapeTest, Builds) {
  const ShapeCase& c = GetParam();
  std::unique_ptr<Frame> frame = MustConvert(c.answer);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(Kinds(*frame), c.kinds);
  EXPECT_EQ(Lengths(*frame), c.lengths);
}

// A null row counts as a row without cells, so it adds nothing and is accepted even when there are
// no columns. In the short-row case rows of 4, 2 and 0 cells give the lengths 2, 2, 1, 1. The case
// names become parts of the test names, so gtest needs them unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MetricsFrameShapeTest,
    ::testing::Values(ShapeCase{"ColumnsWithoutRows",
                                FourColumns("[]"),
                                {FieldKind::kString, FieldKind::kFloat64, FieldKind::kTime, FieldKind::kBool},
                                {0, 0, 0, 0}},
                      ShapeCase{"ColumnsWithoutRowsMember",
                                R"({"object":{"metadata":[{"type":"str","name":"a"}]}})",
                                {FieldKind::kString},
                                {0}},
                      ShapeCase{"NoColumnsNoRows", R"({"object":{"metadata":[],"d":[]}})", {}, {}},
                      ShapeCase{"NoObject", R"({"status":"ok"})", {}, {}},
                      ShapeCase{"EmptyRowsWithoutColumns", R"({"object":{"d":[[],null]}})", {}, {}},
                      ShapeCase{"ShortRowLeavesLaterFieldsShorter",
                                FourColumns(R"([["x",1,2,true],["y",2],[]])"),
                                {FieldKind::kString, FieldKind::kFloat64, FieldKind::kTime, FieldKind::kBool},
                                {2, 2, 1, 1}},
                      ShapeCase{"NullRowAppendsNothing",
                                FourColumns(R"([null,["x",1,2,true]])"),
                                {FieldKind::kString, FieldKind::kFloat64, FieldKind::kTime, FieldKind::kBool},
                                {1, 1, 1, 1}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

// The indexes are the reverse of the list order, so sorting by them would put the Float64 field
// first. Both columns share a name to show that cells go to fields by position and that duplicate
// names are kept.
TEST(MetricsFrameTest, ColumnOrderIsTheListOrderNotTheIndex) {
  std::unique_ptr<Frame> frame = MustConvert(R"({"object":{"metadata":[{"type":"str","name":"same","index":1},)"
                                             R"({"type":"double","name":"same","index":0}],"d":[["x",1]]}})");
  ASSERT_NE(frame, nullptr);
  ASSERT_THAT(Kinds(*frame), ElementsAre(FieldKind::kString, FieldKind::kFloat64));
  EXPECT_EQ(frame->fields()[0]->name(), "same");
  EXPECT_EQ(frame->fields()[1]->name(), "same");
  EXPECT_EQ(frame->fields()[0]->TextAt(0), "x");
}

// Rows reach the fields in batches, through buffers that a thread keeps from
// one conversion to the next: every row arrives once and in order, and a
// conversion that failed half-way leaves nothing for the next one.
TEST(MetricsFrameTest, ManyRowsArriveInOrderAndAFailedConversionLeavesNothingBehind) {
  constexpr int kRows = 10000;  // more than two batches
  std::string rows = "[";
  // Row r holds "h" with r, r as the number, r as epoch milliseconds, and true when r is divisible
  // by 3, so a lost, repeated or shifted row shows in any column.
  for (int r = 0; r < kRows; ++r) {
    if (r > 0) rows += ",";
    rows += "[\"h" + std::to_string(r) + "\"," + std::to_string(r) + "," + std::to_string(r) + "," +
            (r % 3 == 0 ? "true" : "false") + "]";
  }
  const std::string good = FourColumns(rows + "]");
  std::string bad = good;
  bad.replace(bad.rfind("false"), 5, "\"no\"");  // the last row's bool is a text

  // Must run before the good conversions and on the same thread: rows left in the buffers by this
  // failure would then show up in the next frame.
  Result<std::unique_ptr<Frame>> failed = Convert(bad);
  ASSERT_FALSE(failed.ok());
  // The last "false" in the answer belongs to row 9998, since 9999 is divisible by 3 and so holds
  // true.
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("row 9998, column 3"));

  // The large answer comes first and the one-row answer second, so leftovers from a successful
  // conversion would be noticed as well.
  for (const std::string& answer : {good, FourColumns(R"([["x",1,2,true]])")}) {
    std::unique_ptr<Frame> frame = MustConvert(answer);
    ASSERT_NE(frame, nullptr);
    const size_t n = frame->Rows();
    ASSERT_THAT(Lengths(*frame), ElementsAre(n, n, n, n));
    const auto& f = frame->fields();
    // With 10000 rows this visits 0, 4093 and 8186; with one row it visits only row 0.
    for (size_t r = 0; r<n; r += n> 1 ? 4093 : 1) {  // strides across batch edges
      const std::string text = n > 1 ? "h" + std::to_string(r) : "x";
      EXPECT_EQ(f[0]->TextAt(r), text);
      EXPECT_EQ(f[1]->Float64At(r), n > 1 ? static_cast<double>(r) : 1);
      // A cell of r milliseconds is r * 1,000,000 ns, so row 4093 (s = 4, m = 93) gives
      // 4,093,000,000. The one-row answer has 2 in its time cell.
      EXPECT_EQ(f[2]->TimeAt(r), (n > 1 ? static_cast<int64_t>(r) : 2) * 1000000);
      EXPECT_EQ(f[3]->BoolAt(r), n > 1 ? r % 3 == 0 : true);
    }
    // The stride stops at row 8186, so the count and the last row are checked separately to catch
    // a final, partly filled batch that never arrives.
    if (n > 1) {
      EXPECT_EQ(n, static_cast<size_t>(kRows));
      EXPECT_EQ(f[0]->TextAt(n - 1), "h9999");
    }
  }
}

// The conversion itself succeeds and leaves the lengths 2, 2, 1, 1; only the frame's own check
// objects, and it names field 2, the first whose length differs from field 0.
TEST(MetricsFrameTest, ShortRowFailsTheLengthCheckLater) {
  std::unique_ptr<Frame> frame = MustConvert(FourColumns(R"([["x",1,2,true],["y",2]])"));
  ASSERT_NE(frame, nullptr);
  Result<size_t> length = frame->CheckLengths();
  ASSERT_FALSE(length.ok());
  EXPECT_EQ(length.error().message(), "frame has different field lengths, field 0 is len 2 but field 2 is len 1");
}

// The message is the complete error text, prefix included, as it is compared for equality.
struct FailureCase {
  std::string name;
  std::string answer;
  std::string message;
};

class MetricsFrameFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Calls Convert directly because the error is the result wanted here. Comparing the full message
// also tells a rejected cell from an answer that did not decode.
TEST_P(MetricsFrameFailureTest, FailsWithMessage) {
  const FailureCase& c = GetParam();
  Result<std::unique_ptr<Frame>> frame = Convert(c.answer);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().message(), c.message);
}

// This is a char array, so each case wraps it in std::string first; two literals cannot be joined
// with +.
constexpr char kPrefix[] = "cannot convert the search answer: ";

// Failures in row 1 follow a good row 0, which shows that rows are counted from 0 and that earlier
// good rows do not rescue the conversion. A row that is too long is reported by its cell counts,
// without a column. The timestamp 9223372036855 is 224,193 ns past the largest instant that fits.
INSTANTIATE_TEST_SUITE_P(
    CellsThatDoNotFit, MetricsFrameFailureTest,
    ::testing::Values(
        FailureCase{"NullInTime", FourColumns(R"([["x",1,2,true],["x",1,null,true]])"),
                    std::string(kPrefix) + R"(row 1, column 2 "t": null does not fit a Time field)"},
        FailureCase{"NumberInString", FourColumns(R"([[7,1,2,true]])"),
                    std::string(kPrefix) + R"(row 0, column 0 "a": number 7 does not fit a String field)"},
        FailureCase{"BoolInString", FourColumns(R"([[false,1,2,true]])"),
                    std::string(kPrefix) + R"(row 0, column 0 "a": boolean false does not fit a String field)"},
        FailureCase{"TextInFloat64", FourColumns(R"([["x","5",2,true]])"),
                    std::string(kPrefix) + R"(row 0, column 1 "b": string "5" does not fit a Float64 field)"},
        FailureCase{"BoolInFloat64", FourColumns(R"([["x",true,2,true]])"),
                    std::string(kPrefix) + R"(row 0, column 1 "b": boolean true does not fit a Float64 field)"},
        FailureCase{"TextInTime", FourColumns(R"([["x",1,"2024-12-12",true]])"),
                    std::string(kPrefix) + R"(row 0, column 2 "t": string "2024-12-12" does not fit a Time field)"},
        FailureCase{"BoolInTime", FourColumns(R"([["x",1,true,true]])"),
                    std::string(kPrefix) + R"(row 0, column 2 "t": boolean true does not fit a Time field)"},
        FailureCase{"NumberInBool", FourColumns(R"([["x",1,2,1]])"),
                    std::string(kPrefix) + R"(row 0, column 3 "f": number 1 does not fit a Bool field)"},
        FailureCase{"TextInBool", FourColumns(R"([["x",1,2,"true"]])"),
                    std::string(kPrefix) + R"(row 0, column 3 "f": string "true" does not fit a Bool field)"},
        FailureCase{"ListCell", FourColumns(R"([[["x"],1,2,true]])"),
                    std::string(kPrefix) + R"(row 0, column 0 "a": array does not fit a String field)"},
        FailureCase{"MapCell", FourColumns(R"([["x",1,2,{"v":true}]])"),
                    std::string(kPrefix) + R"(row 0, column 3 "f": object does not fit a Bool field)"},
        FailureCase{"RowLongerThanColumns", FourColumns(R"([["x",1,2,true],["x",1,2,true,"extra"]])"),
                    std::string(kPrefix) + "row 1 has more cells than the answer has columns (5 > 4)"},
        FailureCase{"RowWithoutColumns", R"({"object":{"d":[[],[1]]}})",
                    std::string(kPrefix) + "row 1 has more cells than the answer has columns (1 > 0)"},
        FailureCase{"TimestampPastTheRange",
                    R"({"object":{"metadata":[{"type":"timestamp","name":"t"}],"d":[[9223372036855]]}})",
                    std::string(kPrefix) +
                        R"(row 0, column 0 "t": number 9223372036855 is outside the time range of a Time field)"},
        FailureCase{"TimestampBeforeTheRange",
                    R"({"object":{"metadata":[{"type":"timestamp","name":"t"}],"d":[[-9223372036855]]}})",
                    std::string(kPrefix) +
                        R"(row 0, column 0 "t": number -9223372036855 is outside the time range of a Time field)"},
        FailureCase{
            "HugeTimestamp", R"({"object":{"metadata":[{"type":"timestamp","name":"t"}],"d":[[1e300]]}})",
            std::string(kPrefix) + R"(row 0, column 0 "t": number 1e+300 is outside the time range of a Time field)"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// normalizeRow on its own: cells prepared by hand.
Cell NumberCell(double v) {
  Cell c;
  c.kind = Cell::Kind::kNumber;
  c.number = v;
  return c;
}
// The cell only views the text, so the characters must outlive it; string literals do.
Cell TextCell(std::string_view s) {
  Cell c;
  c.kind = Cell::Kind::kString;
  c.text = s;
  return c;
}

TEST(NormalizeRowTest, FillsNullsAndConvertsTimestamps) {
  std::vector<std::unique_ptr<Field>> fields;
  // Int64 and Json fields can be tested only this way, as getTypeArray maps no type name to them.
  for (FieldKind kind : {FieldKind::kFloat64, FieldKind::kInt64, FieldKind::kString, FieldKind::kBool, FieldKind::kTime,
                         FieldKind::kTime, FieldKind::kJson}) {
    fields.push_back(std::make_unique<Field>("c", kind));
  }
  // Eight cells meet seven fields; the surplus cell must come through unchanged, since refusing
  // rows that are too long is not normalizeRow's task.
  std::vector<Cell> row = {Cell(), Cell(),           Cell(), Cell(),
                           Cell(), NumberCell(-250), Cell(), NumberCell(7)};  // the last cell has no field
  // An Error tests true when it holds a failure, so false means success.
  ASSERT_FALSE(normalizeRow(fields, row));
  EXPECT_EQ(row[0].kind, Cell::Kind::kNumber);
  EXPECT_EQ(row[0].number, 0.0);
  EXPECT_EQ(row[1].kind, Cell::Kind::kNumber);
  EXPECT_EQ(row[1].number, 0.0);
  EXPECT_EQ(row[2].kind, Cell::Kind::kString);
  EXPECT_EQ(row[2].text, "");
  EXPECT_EQ(row[3].kind, Cell::Kind::kBool);
  EXPECT_FALSE(row[3].truth);
  EXPECT_EQ(row[4].kind, Cell::Kind::kNull);  // a null stays null in a Time field
  EXPECT_EQ(row[5].kind, Cell::Kind::kTime);
  // s = trunc(-0.25) = 0 and m = -250, so the sign is carried by the milliseconds alone.
  EXPECT_EQ(row[5].unix_nanos, -250'000'000);
  EXPECT_EQ(row[6].kind, Cell::Kind::kNull);  // other kinds keep their nulls
  EXPECT_EQ(row[7].kind, Cell::Kind::kNumber);
  EXPECT_EQ(row[7].number, 7.0);
}

// One cell meets two fields, so the walk has to end with the row. The text in the Time field is no
// error at this stage; in a full conversion the same mismatch fails, as the TextInTime case shows.
TEST(NormalizeRowTest, LeavesNonNumbersOfTimeFieldsAndShortRowsAlone) {
  std::vector<std::unique_ptr<Field>> fields;
  fields.push_back(std::make_unique<Field>("t", FieldKind::kTime));
  fields.push_back(std::make_unique<Field>("s", FieldKind::kString));
  std::vector<Cell> row = {TextCell("2024")};
  ASSERT_FALSE(normalizeRow(fields, row));
  EXPECT_EQ(row[0].kind, Cell::Kind::kString);
  EXPECT_EQ(row[0].text, "2024");
}

}  // namespace
}  // namespace quarnix
