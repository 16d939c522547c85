#include "base/json_writer.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quarnix {
namespace {

TEST(JsonWriterTest, EscapesStringsTheWayOurPeersExpect) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not valid UTF-8
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << GoQuote(c.in);
  }
}

TEST(JsonWriterTest, WritesNumbersInTheShortestForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},         {1.5, "1.5"},       {-250, "-250"},          {0.1, "0.1"},
      {1e20, "100000000000000000000"},      {1e21, "1e+21"},         {1e-7, "1e-7"},
      {0.000001, "0.000001"},               {1.5e-10, "1.5e-10"}, {-9223372036854775808.0, "-9223372036854776000"},
      {123456.789, "123456.789"}, {0.00012, "0.00012"}, {-0.0, "-0"}, {5e-324, "5e-324"}, {-2.5e22, "-2.5e+22"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonNumber(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_FALSE(AppendJsonNumber(out, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(AppendJsonNumber(out, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "");
}

TEST(JsonWriterTest, BuildsCompactNestedValues) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject()
      .Key("from").Int(1)
      .Key("mode").BeginObject().Key("type").String("json/compact").EndObject()
      .Key("list").BeginArray().Bool(true).Null().Number(2.5).EndArray()
      .Key("raw").Raw("{}")
      .EndObject();
  EXPECT_EQ(out, R"({"from":1,"mode":{"type":"json/compact"},"list":[true,null,2.5],"raw":{}})");
}

TEST(StringsTest, GoQuoteEscapesLikeGo) {
  EXPECT_EQ(GoQuote("x"), "\"x\"");
  EXPECT_EQ(GoQuote(" jaeger"), "\" jaeger\"");
  EXPECT_EQ(GoQuote("a\"b\\\n\x01\xff"), R"("a\"b\\\n\x01\xff")");
  EXPECT_EQ(GoQuote("\xC3\xA9"), "\"\xC3\xA9\"");
}

TEST(StringsTest, ParsesSignedDecimalIntegers) {
  long long v = 0;
  EXPECT_TRUE(ParseInt64("-9223372036854775808", v));
  EXPECT_EQ(v, std::numeric_limits<long long>::min());
  EXPECT_TRUE(ParseInt64("+42", v));
  EXPECT_EQ(v, 42);
  for (const char* bad : {"", "-", "x", "1.5", "9223372036854775808", " 1"}) {
    EXPECT_FALSE(ParseInt64(bad, v)) << bad;
  }
  EXPECT_EQ(FormatFixed6(0.5), "0.500000");
}

}  // namespace
}  // namespace quarnix
