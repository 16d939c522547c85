/*
 * Checks what JSON text turns into once it is read, and how values are written back. Most tests go
 * through ParseJson, which borrows parsers from the process-wide pool, so one test's documents can
 * leave a used parser to the next. The DOM test holds its own parser instead and converts the
 * element with JsonValueFromDom.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/strings.h"

namespace quarnix {
namespace {

// The innermost value counts as a level too: 1024 brackets around nothing pass, as do 1023 around
// a number, but 1024 around a number make 1025 levels.
TEST(ParseJsonTest, NestingIsLimited) {
  const size_t max = kJsonMaxDepth;
  EXPECT_TRUE(ParseJson(std::string(max, '[') + std::string(max, ']')).ok());
  EXPECT_TRUE(ParseJson(std::string(max - 1, '[') + "1" + std::string(max - 1, ']')).ok());

  Result<JsonValue> deep = ParseJson(std::string(max, '[') + "1" + std::string(max, ']'));
  ASSERT_FALSE(deep.ok());
  // The brackets take offsets 0 to 1023, so the value one level too deep, here the 1, is at 1024.
  EXPECT_EQ(deep.error().message(), "exceeded maximum nesting depth of 1024 at offset 1024");

  // Far beyond the limit: still a message, not a crash.
  Result<JsonValue> deeper = ParseJson(std::string(100000, '['));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().message(), "exceeded maximum nesting depth of 1024 at offset 1024");
}

struct ValueCase {
  std::string input;
  JsonValue want;
};

TEST(ParseJsonTest, ReadsEveryKindOfValue) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<ValueCase> cases = {
      {"null", JsonValue()},
      {" true ", true},
      {"false", false},
      {"\"x\"", "x"},
      {"-0.5", -0.5},
      {"42", 42},
      {"-9223372036854775808", static_cast<double>(std::numeric_limits<int64_t>::min())},
      {"18446744073709551615", 18446744073709551615.0},
      {"1e-400", 0.0},
      {R"("a\"\\\/\b\f\n\r\t\u0041\u00e9")", "a\"\\/\b\f\n\r\tA\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"[1,\"a\",null,[],{}]", JsonArray{1, "a", nullptr, JsonArray{}, JsonObject{}}},
      {R"({"a":{"b":[true]}})", JsonObject{{"a", JsonObject{{"b", JsonArray{true}}}}}},
      // Keys are case-sensitive; a repeated key keeps its later value.
      {R"({"k":1,"K":2,"k":3})", JsonObject{{"k", 3}, {"K", 2}}},
      {R"({"a":[1,[2,{"b":{}}],3],"a":{"c":[4,[]]},"d":[[[5]],6]})",
       JsonObject{{"a", JsonObject{{"c", JsonArray{4, JsonArray{}}}}}, {"d", JsonArray{JsonArray{JsonArray{5}}, 6}}}},
      // Valid JSON that simdjson cannot store as written.
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"[18446744073709551616,-9223372036854775809]", JsonArray{18446744073709551616.0, -9223372036854775809.0}},
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {"\"a\xff"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xe2\x82\"", fffd + fffd},
      {"{\"\xff\":[\"\\udfff\",99999999999999999999]}", JsonObject{{fffd, JsonArray{fffd, 99999999999999999999.0}}}},
  };
  for (const ValueCase& c : cases) {
    Result<JsonValue> r = ParseJson(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.input << " gave " << r->ToJson();
  }
}

// Demands the very double that strtod gives, not a near one, for integers that fit no 64-bit type;
// 18446744073709551616 is the first above the unsigned range.
TEST(ParseJsonTest, WideIntegersReadLikeStrtod) {
  for (const char* text : {"123456789012345678901234567890", "-98765432109876543210987", "18446744073709551616",
                           "9007199254740993000000001"}) {
    Result<JsonValue> r = ParseJson(text);
    ASSERT_TRUE(r.ok()) << text;
    ASSERT_TRUE(r->IsNumber());
    EXPECT_EQ(*r->AsNumber(), std::strtod(text, nullptr)) << text;
  }
}

// Parsers are reused: documents read alike before and after a
// large one and a faulty one.
TEST(ParseJsonTest, ReusedParserReadsEachDocumentAfresh) {
  std::string large = "[";
  for (int i = 0; i < 5000; ++i) large += StrCat(i == 0 ? "" : ",", "\"item ", i, "\"");
  large += "]";
  for (const std::string& before : {std::string(R"({"a":1})"), large, std::string("[1,"), std::string("[]")}) {
    (void)ParseJson(before);
    // The pool hands out the most recently returned parser first, so this text is read by the one
    // that has just read `before`, with that document's leftovers in its buffers.
    Result<JsonValue> small = ParseJson(R"({"queryText":"from t select a"})");
    ASSERT_TRUE(small.ok()) << small.error().message();
    EXPECT_EQ(small->ToJson(), R"({"queryText":"from t select a"})");
  }
  Result<JsonValue> again = ParseJson(large);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->AsArray()->size(), 5000u);
  EXPECT_FALSE(ParseJson("[1,").ok());
}

// Both values need repair, a lone surrogate and an integer beyond 64 bits, so the element must
// depend neither on the caller's text nor on the repaired copy. It does depend on the parser,
// which is declared outside the block for that reason.
TEST(ParseJsonDomTest, ElementOutlivesTheText) {
  simdjson::dom::parser parser;
  simdjson::dom::element element;
  {
    std::string text = R"({"a":"\ud800", "b": 100000000000000000000})";
    Result<simdjson::dom::element> r = ParseJsonDom(parser, text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    element = *r;
    // Overwrites the bytes before they are freed, so that a view still pointing into the text
    // would show up as spaces.
    text.assign(text.size(), ' ');
  }
  EXPECT_EQ(JsonValueFromDom(element), JsonValue(JsonObject{{"a", "\xEF\xBF\xBD"}, {"b", 1e20}}));
}

TEST(JsonValueTest, ToJsonWritesCompactText) {
  Result<JsonValue> r = ParseJson(R"({"b":[1,2.5,"x<"],"a":null,"c":{"t":true}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ToJson(), R"({"a":null,"b":[1,2.5,"x\u003c"],"c":{"t":true}})");
}

}  // namespace
}  // namespace quarnix
