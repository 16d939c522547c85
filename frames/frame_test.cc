/*
 * Pins down the observable behaviour of Field, a typed column, and Frame, an ordered set of such
 * columns. The Field tests append values one at a time, in bulk or through in-place extension,
 * then compare the raw storage (fixed-width bytes, text with its offsets, validity flags) with
 * exact expected contents. Refused calls are checked both for their message and for leaving the
 * length unchanged. The Frame tests add fields, grow them through the returned pointers, and
 * compare Rows() with the stricter CheckLengths().
 */
#include "frames/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarnix {
namespace {

using ::testing::ElementsAre;

// The numbers carry meaning: each nullable kind is the even number right after its odd base kind,
// so kFloat64 is 19 and its nullable form 20. Other code may derive one from the other by adding
// or subtracting 1, so renumbering a kind breaks more than this test.
TEST(FieldKindTest, NumbersAreFixed) {
  EXPECT_EQ(static_cast<int>(FieldKind::kUnknown), 0);
  EXPECT_EQ(static_cast<int>(FieldKind::kInt64), 7);
  EXPECT_EQ(static_cast<int>(FieldKind::kFloat64), 19);
  EXPECT_EQ(static_cast<int>(FieldKind::kString), 21);
  EXPECT_EQ(static_cast<int>(FieldKind::kBool), 23);
  EXPECT_EQ(static_cast<int>(FieldKind::kTime), 25);
  EXPECT_EQ(static_cast<int>(FieldKind::kNullableEnum), 30);
  for (int n = 1; n <= 30; ++n) {
    const FieldKind k = static_cast<FieldKind>(n);
    EXPECT_EQ(IsNullable(k), n % 2 == 0) << n;
    EXPECT_EQ(static_cast<int>(BaseKind(k)), n % 2 == 0 ? n - 1 : n) << n;
  }
  EXPECT_FALSE(IsNullable(FieldKind::kUnknown));
  EXPECT_EQ(FieldKindName(FieldKind::kNullableFloat64), "NullableFloat64");
  // A number outside the enumerators still gets a printable name, so error messages can be built
  // for any value.
  EXPECT_EQ(FieldKindName(static_cast<FieldKind>(99)), "Unknown");
}

TEST(FieldTest, ReportsItsKind) {
  EXPECT_EQ(static_cast<int>(Field("a", FieldKind::kFloat64).kind()), 19);
  EXPECT_EQ(static_cast<int>(Field("a", FieldKind::kString).kind()), 21);
  EXPECT_EQ(static_cast<int>(Field("a", FieldKind::kBool).kind()), 23);
  EXPECT_EQ(static_cast<int>(Field("a", FieldKind::kTime).kind()), 25);
  // A kind that is not an enumerator is turned into kUnknown at construction instead of being
  // stored as given.
  EXPECT_EQ(Field("a", static_cast<FieldKind>(-3)).kind(), FieldKind::kUnknown);
}

TEST(FieldTest, KeepsValuesContiguous) {
  Field f64("v", FieldKind::kFloat64);
  Field text("s", FieldKind::kString);
  Field flag("b", FieldKind::kBool);
  Field when("t", FieldKind::kTime);
  Field small("i", FieldKind::kInt16);
  Field e("e", FieldKind::kEnum);
  // With i = 0, 1, 2 the text values have lengths 0, 1 and 2, which gives the offsets 0, 0, 1, 3
  // and three bytes of text in total. The first row is an empty string, so two equal offsets in a
  // row are covered too.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f64.AppendFloat64(i + 0.5).ok());
    ASSERT_TRUE(text.AppendString(std::string(i, 'x')).ok());
    ASSERT_TRUE(flag.AppendBool(i == 1).ok());
    ASSERT_TRUE(when.AppendTime(-250000000 + i).ok());
    ASSERT_TRUE(small.AppendInt(-i).ok());
    ASSERT_TRUE(e.AppendUint(i).ok());
  }
  EXPECT_EQ(f64.Len(), 3u);
  EXPECT_EQ(f64.FixedBytes().size(), 24u);
  EXPECT_EQ(f64.Float64At(2), 2.5);
  EXPECT_THAT(text.Offsets(), ElementsAre(0, 0, 1, 3));
  EXPECT_EQ(text.TextBytes(), "xxx");
  EXPECT_EQ(text.TextAt(2), "xx");
  // The length is given explicitly because the expected bytes begin with a NUL, which would
  // otherwise end the literal at once.
  EXPECT_EQ(flag.BoolBytes(), std::string_view("\0\1\0", 3));
  EXPECT_TRUE(flag.BoolAt(1));
  EXPECT_EQ(when.TimeAt(0), -250000000);
  // Two bytes per value, low byte first: 0 is 00 00, -1 is ff ff and -2 is fe ff.
  EXPECT_EQ(small.FixedBytes(), std::string_view("\0\0\xff\xff\xfe\xff", 6));
  EXPECT_EQ(e.FixedBytes(), std::string_view("\0\0\1\0\2\0", 6));
  // A kind that is not nullable keeps no validity flags at all, so an empty Validity() there means
  // that nothing can be absent.
  EXPECT_TRUE(f64.Validity().empty());
  EXPECT_EQ(f64.NullCount(), 0u);
}

TEST(FieldTest, NullableKindsTrackAbsentValues) {
  Field f("v", FieldKind::kNullableFloat64);
  Field s("s", FieldKind::kNullableString);
  ASSERT_TRUE(f.AppendFloat64(1).ok());
  // An absent value still takes a full slot, which is why two rows need 16 bytes below. Row i
  // therefore stays at i times the width, whatever is absent before it.
  ASSERT_TRUE(f.AppendNull().ok());
  ASSERT_TRUE(s.AppendNull().ok());
  ASSERT_TRUE(s.AppendString("ab").ok());
  EXPECT_EQ(f.Len(), 2u);
  EXPECT_THAT(f.Validity(), ElementsAre(1, 0));
  EXPECT_EQ(f.NullCount(), 1u);
  EXPECT_EQ(f.FixedBytes().size(), 16u);
  // The absent row repeats the previous offset, so it has zero text length; only the validity flag
  // tells it from an empty string.
  EXPECT_THAT(s.Offsets(), ElementsAre(0, 0, 2));
  EXPECT_THAT(s.Validity(), ElementsAre(0, 1));
}

TEST(FieldTest, ExtendUncheckedTakesValuesWrittenInPlace) {
  Field numbers("n", FieldKind::kFloat64);
  ASSERT_TRUE(numbers.AppendFloat64(1).ok());
  // The two rows count towards the length as soon as the call returns, before they hold values.
  // The test fills them before the next append, since growing the storage may move it and leave
  // the returned pointers dangling.
  Result<Field::Extension> more = numbers.ExtendUnchecked(2, 0);
  ASSERT_TRUE(more.ok());
  const double values[] = {2.5, -3};
  std::memcpy(more->fixed, values, sizeof values);
  ASSERT_TRUE(numbers.AppendFloat64(4).ok());
  EXPECT_EQ(numbers.Len(), 4u);
  EXPECT_EQ(numbers.Float64At(1), 2.5);
  EXPECT_EQ(numbers.Float64At(2), -3);
  EXPECT_EQ(numbers.Float64At(3), 4);

  Field texts("t", FieldKind::kNullableString);
  ASSERT_TRUE(texts.AppendString("a").ok());
  // Asks for two rows sharing three bytes of text. The offsets to write are end positions within
  // the whole text, not within the new part: after "a" the ends 2 and 4 make the rows "b" and
  // "cd". The validity flags are not written here, yet both rows come out as present.
  more = texts.ExtendUnchecked(2, 3);
  ASSERT_TRUE(more.ok());
  more->offsets[0] = 2;
  more->offsets[1] = 4;
  std::memcpy(more->text, "bcd", 3);
  EXPECT_THAT(texts.Offsets(), ElementsAre(0, 1, 2, 4));
  EXPECT_EQ(texts.TextAt(2), "cd");
  EXPECT_THAT(texts.Validity(), ElementsAre(1, 1, 1));

  // Text past the reach of 32-bit offsets is refused as an append would be.
  Result<Field::Extension> huge = texts.ExtendUnchecked(1, size_t{1} << 31);
  // The requested size is 2^31, one more than the largest signed 32-bit offset, so the call fails
  // before any row is added.
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "cannot append to field \"t\": its text would exceed 2147483647 bytes");
  EXPECT_EQ(texts.Len(), 3u);
}

// Every refused append leaves the field exactly as it was.
TEST(FieldTest, RefusesAppendsThatBreakTheKind) {
  // Pairs a kind with one append it must refuse. The append is a callable so that the same loop
  // can exercise every typed method.
  struct Case {
    FieldKind kind;
    std::function<Error(Field&)> append;
    std::string message;
  };
  // The range cases sit one step past a limit: 128 is above the Int8 maximum of 127, -2147483649
  // is below the Int32 minimum, and 65536 does not fit the 16 bits of Enum. Float32 into Float64
  // and unsigned into Int64 are refused as well, so a value is never widened or converted to suit
  // the field.
  const std::vector<Case> cases = {
      {FieldKind::kFloat64, [](Field& f) { return f.AppendInt(1); },
       "cannot append a signed integer value to field \"c\" of kind Float64"},
      {FieldKind::kTime, [](Field& f) { return f.AppendFloat64(1); },
       "cannot append a Float64 value to field \"c\" of kind Time"},
      {FieldKind::kFloat64, [](Field& f) { return f.AppendTime(1); },
       "cannot append a Time value to field \"c\" of kind Float64"},
      {FieldKind::kBool, [](Field& f) { return f.AppendString("x"); },
       "cannot append a String value to field \"c\" of kind Bool"},
      {FieldKind::kString, [](Field& f) { return f.AppendBool(true); },
       "cannot append a Bool value to field \"c\" of kind String"},
      {FieldKind::kFloat64, [](Field& f) { return f.AppendFloat32(1); },
       "cannot append a Float32 value to field \"c\" of kind Float64"},
      {FieldKind::kInt64, [](Field& f) { return f.AppendUint(1); },
       "cannot append an unsigned integer value to field \"c\" of kind Int64"},
      {FieldKind::kString, [](Field& f) { return f.AppendNull(); },
       "cannot append an absent value to field \"c\" of kind String"},
      {FieldKind::kBool, [](Field& f) { return f.AppendNull(); },
       "cannot append an absent value to field \"c\" of kind Bool"},
      {FieldKind::kInt8, [](Field& f) { return f.AppendInt(128); },
       "value 128 is out of range for field \"c\" of kind Int8"},
      {FieldKind::kNullableInt32, [](Field& f) { return f.AppendInt(-2147483649LL); },
       "value -2147483649 is out of range for field \"c\" of kind NullableInt32"},
      {FieldKind::kEnum, [](Field& f) { return f.AppendUint(65536); },
       "value 65536 is out of range for field \"c\" of kind Enum"},
      {FieldKind::kUnknown, [](Field& f) { return f.AppendFloat64(1); },
       "cannot append a Float64 value to field \"c\" of kind Unknown"},
  };
  for (const Case& c : cases) {
    // A fresh field for each case means that any byte or row found afterwards must come from the
    // refused append.
    Field f("c", c.kind);
    const Error err = c.append(f);
    ASSERT_FALSE(err.ok()) << c.message;
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(f.Len(), 0u);
    EXPECT_TRUE(f.FixedBytes().empty());
    EXPECT_TRUE(f.TextBytes().empty());
    EXPECT_TRUE(f.Validity().empty());
  }
}

TEST(FieldTest, ReserveKeepsContentsAndLength) {
  Field s("s", FieldKind::kString);
  Field b("b", FieldKind::kNullableBool);
  ASSERT_TRUE(s.AppendString("a").ok());
  // The text appended below comes to 4000 bytes plus the one already held, which stays under 4096
  // whether the reserve counts from zero or from the current size.
  s.Reserve(1000, 4096);
  b.Reserve(1000);
  EXPECT_EQ(s.Len(), 1u);
  // Taken after Reserve, because Reserve itself may move the text.
  const char* before = s.TextBytes().data();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.AppendString("abcd").ok());
  EXPECT_EQ(s.TextBytes().data(), before);  // no reallocation within the reserve
  EXPECT_EQ(s.Len(), 1001u);
  EXPECT_EQ(b.Len(), 0u);
}

// A field is a value: a copy keeps its values when the original changes.
TEST(FieldTest, CopyKeepsItsOwnValues) {
  std::vector<double> source = {1, 2, 3};
  Field original("v", FieldKind::kFloat64);
  for (double v : source) ASSERT_TRUE(original.AppendFloat64(v).ok());
  // Changing the source after the appends shows that the field holds its own values and does not
  // refer to the caller's array.
  source[0] = 99;
  Field copy = original;
  ASSERT_TRUE(original.AppendFloat64(4).ok());
  EXPECT_EQ(copy.Len(), 3u);
  EXPECT_EQ(copy.Float64At(0), 1);
  EXPECT_EQ(copy.Float64At(2), 3);
  EXPECT_EQ(original.Len(), 4u);
}

TEST(FieldTest, CopyKeepsItsOwnLabelsAndConfig) {
  Field original("v", FieldKind::kFloat64, std::map<std::string, std::string>{{"host", "a"}});
  original.set_config(R"({"unit":"s"})");
  Field copy = original;
  copy.set_config(R"({"unit":"ms"})");
  // Clearing the original comes after the copy was given its own config, so shared storage would
  // show up in either direction.
  original.set_config(std::nullopt);
  EXPECT_EQ(copy.config(), R"({"unit":"ms"})");
  EXPECT_EQ(original.config(), std::nullopt);
  ASSERT_TRUE(copy.labels().has_value());
  EXPECT_EQ(copy.labels()->at("host"), "a");
  EXPECT_EQ(original.labels(), copy.labels());

  Field plain("p", FieldKind::kString);
  // Labels that were never given are nullopt, which is distinct from an empty map.
  EXPECT_EQ(plain.labels(), std::nullopt);
  EXPECT_EQ(plain.config(), std::nullopt);
}

TEST(FieldTest, BulkAppendsMatchSingleAppends) {
  Field numbers("n", FieldKind::kFloat64);
  const double values[] = {1.5, -2, 0};
  ASSERT_TRUE(numbers.AppendFloat64s(values).ok());
  Field bools("b", FieldKind::kNullableBool);
  const bool truths[] = {true, false};
  ASSERT_TRUE(bools.AppendBools(truths).ok());
  Field times("t", FieldKind::kTime);
  const int64_t nanos[] = {2123000000, -250000000};
  ASSERT_TRUE(times.AppendTimes(nanos).ok());
  Field texts("s", FieldKind::kString);
  ASSERT_TRUE(texts.AppendString("x").ok());
  // The second string has four characters but five bytes, as its last letter takes two in UTF-8.
  // Offsets count bytes, so after "x" they run 1, 1, 6.
  const std::string_view more[] = {"", "caf\xc3\xa9"};
  ASSERT_TRUE(texts.AppendStrings(more).ok());

  EXPECT_EQ(numbers.Len(), 3u);
  EXPECT_EQ(numbers.Float64At(1), -2.0);
  EXPECT_EQ(bools.Len(), 2u);
  EXPECT_TRUE(bools.BoolAt(0));
  // A bulk append to a nullable kind marks each of its rows as present.
  EXPECT_THAT(bools.Validity(), ElementsAre(1, 1));
  EXPECT_EQ(times.TimeAt(1), -250000000);
  EXPECT_EQ(texts.Len(), 3u);
  EXPECT_THAT(texts.Offsets(), ElementsAre(0, 1, 1, 6));
  EXPECT_EQ(texts.TextAt(2), "caf\xc3\xa9");

  // A kind mismatch refuses the whole call.
  EXPECT_FALSE(texts.AppendFloat64s(values).ok());
  EXPECT_FALSE(numbers.AppendStrings(more).ok());
  EXPECT_FALSE(numbers.AppendTimes(nanos).ok());
  EXPECT_FALSE(times.AppendBools(truths).ok());
  // The lengths are unchanged, so no leading part of a refused batch was kept.
  EXPECT_EQ(texts.Len(), 3u);
  EXPECT_EQ(numbers.Len(), 3u);
}

TEST(FrameTest, NewFrameIsEmpty) {
  Frame frame("metrics");
  EXPECT_EQ(frame.name(), "metrics");
  EXPECT_EQ(frame.refId(), "");
  EXPECT_FALSE(frame.meta().has_value());
  EXPECT_EQ(frame.Rows(), 0u);
  // A frame without fields passes the check with length 0; having no fields is not an error.
  Result<size_t> len = frame.CheckLengths();
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, 0u);
  frame.SetRefID("A");
  EXPECT_EQ(frame.refId(), "A");
}

TEST(FrameTest, AppendingOneRowGrowsEveryField) {
  Frame frame("metrics");
  // The frame takes ownership and hands back a plain pointer. That pointer stays usable while more
  // fields are added, as b is first used after two further calls.
  Field* b = frame.AddField(std::make_unique<Field>("b", FieldKind::kBool));
  Field* v = frame.AddField(std::make_unique<Field>("v", FieldKind::kFloat64));
  Field* s = frame.AddField(std::make_unique<Field>("s", FieldKind::kString));
  EXPECT_EQ(frame.Rows(), 0u);
  ASSERT_TRUE(frame.CheckLengths().ok());
  ASSERT_TRUE(b->AppendBool(true).ok());
  ASSERT_TRUE(v->AppendFloat64(1.5).ok());
  ASSERT_TRUE(s->AppendString("x").ok());
  // Between the three appends above the fields differ in length for a moment, so the check is made
  // only once the row is complete.
  EXPECT_EQ(frame.Rows(), 1u);
  Result<size_t> len = frame.CheckLengths();
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, 1u);
}

// Fields are examined in index order and the first problem wins. For {2, -1, 5} that is the absent
// field at 1, not the length at 2; for {1, 2, -1} it is the length at 1, not the absent field at
// 2. A field of kind Unknown is reported like an absent one.
TEST(FrameTest, LengthCheckReportsTheFirstFailure) {
  struct Case {
    std::vector<int> lengths;  // -1: absent field; -2: field of kind Unknown
    std::string message;
  };
  const std::vector<Case> cases = {
      {{1, 1, 0}, "frame has different field lengths, field 0 is len 1 but field 2 is len 0"},
      {{0, 3}, "frame has different field lengths, field 0 is len 0 but field 1 is len 3"},
      {{2, -1, 5}, "frame's field at index 1 is nil"},
      {{-1}, "frame's field at index 0 is nil"},
      {{0, -2}, "frame's field at index 1 is nil"},
      {{1, 2, -1}, "frame has different field lengths, field 0 is len 1 but field 1 is len 2"},
  };
  for (const Case& c : cases) {
    Frame frame("metrics");
    for (int n : c.lengths) {
      if (n == -1) {
        frame.AddField(nullptr);
        continue;
      }
      Field* f = frame.AddField(std::make_unique<Field>("f", n == -2 ? FieldKind::kUnknown : FieldKind::kFloat64));
      // Runs zero times for -2, so the Unknown field has the same length as its neighbour and can
      // fail only because of its kind.
      for (int i = 0; i < n; ++i) ASSERT_TRUE(f->AppendFloat64(i).ok());
    }
    Result<size_t> len = frame.CheckLengths();
    ASSERT_FALSE(len.ok()) << c.message;
    EXPECT_EQ(len.error().message(), c.message);
  }
}

// Rows() looks at the first field alone: an absent one gives 0, and a longer first field gives its
// own length although the second is empty. CheckLengths() is the call that notices such
// differences.
TEST(FrameTest, RowCountFollowsTheFirstField) {
  Frame frame;
  frame.AddField(nullptr);
  EXPECT_EQ(frame.Rows(), 0u);
  Frame other;
  Field* a = other.AddField(std::make_unique<Field>("a", FieldKind::kTime));
  other.AddField(std::make_unique<Field>("b", FieldKind::kTime));
  ASSERT_TRUE(a->AppendTime(2123000000).ok());
  EXPECT_EQ(other.Rows(), 1u);
}

}  // namespace
}  // namespace quarnix
