#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/strings.h"

namespace quarnix {
namespace {

using ::testing::StartsWith;

struct FaultCase {
  std::string input;
  std::string message;
};

TEST(ParseJsonTest, FaultsAreDescribedWithWhatAndWhere) {
  const std::vector<FaultCase> cases = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"{\"a\":x}", "invalid character 'x' looking for beginning of value at offset 5"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"NaN", "invalid character 'N' looking for beginning of value at offset 0"},
      {"'a'", R"(invalid character '\'' looking for beginning of value at offset 0)"},
      {"\xff", R"(invalid character '\xff' looking for beginning of value at offset 0)"},
      {"[\xc3\xa9]", "invalid character '\xc3\xa9' looking for beginning of value at offset 1"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string at offset 7"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at offset 7"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1]x", "invalid character 'x' after top-level value at offset 3"},
      {"{}{}", "invalid character '{' after top-level value at offset 2"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal at offset 2)"},
      {std::string("\"a\0\"", 4), R"(invalid character '\x00' in string literal at offset 2)"},
      {R"("\x")", "invalid character 'x' in string escape code at offset 2"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape at offset 5)"},
      {"-x", "invalid character 'x' in numeric literal at offset 1"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal at offset 3"},
      {"trux", "invalid character 'x' in literal true (expecting 'e') at offset 3"},
      {"nul1", "invalid character '1' in literal null (expecting 'l') at offset 3"},
      {"1e400", "number 1e400 out of range at offset 0"},
      {"[-1e400]", "number -1e400 out of range at offset 1"},
      {"[" + std::string(400, '9') + "]",
       "number " + std::string(40, '9') + "... out of range at offset 1"},
  };
  for (const FaultCase& c : cases) {
    Result<JsonValue> r = ParseJson(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
}

TEST(ParseJsonTest, NestingIsLimited) {
  const size_t max = kJsonMaxDepth;
  EXPECT_TRUE(ParseJson(std::string(max, '[') + std::string(max, ']')).ok());
  EXPECT_TRUE(ParseJson(std::string(max - 1, '[') + "1" + std::string(max - 1, ']')).ok());

  Result<JsonValue> deep = ParseJson(std::string(max, '[') + "1" + std::string(max, ']'));
  ASSERT_FALSE(deep.ok());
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
       JsonObject{{"a", JsonObject{{"c", JsonArray{4, JsonArray{}}}}},
                  {"d", JsonArray{JsonArray{JsonArray{5}}, 6}}}},
      // Valid JSON that simdjson cannot store as written.
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"[18446744073709551616,-9223372036854775809]",
       JsonArray{18446744073709551616.0, -9223372036854775809.0}},
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {"\"a\xff" "b\"", "a" + fffd + "b"},
      {"\"\xe2\x82\"", fffd + fffd},
      {"{\"\xff\":[\"\\udfff\",99999999999999999999]}",
       JsonObject{{fffd, JsonArray{fffd, 99999999999999999999.0}}}},
  };
  for (const ValueCase& c : cases) {
    Result<JsonValue> r = ParseJson(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.input << " gave " << r->ToJson();
  }
}

TEST(ParseJsonTest, WideIntegersReadLikeStrtod) {
  for (const char* text : {"123456789012345678901234567890", "-98765432109876543210987",
                           "18446744073709551616", "9007199254740993000000001"}) {
    Result<JsonValue> r = ParseJson(text);
    ASSERT_TRUE(r.ok()) << text;
    ASSERT_TRUE(r->IsNumber());
    EXPECT_EQ(*r->AsNumber(), std::strtod(text, nullptr)) << text;
  }
}

// A thread reuses its parser: documents read alike before and after a
// large one and a faulty one.
TEST(ParseJsonTest, ReusedParserReadsEachDocumentAfresh) {
  std::string large = "[";
  for (int i = 0; i < 5000; ++i) large += StrCat(i == 0 ? "" : ",", "\"item ", i, "\"");
  large += "]";
  for (const std::string& before : {std::string(R"({"a":1})"), large, std::string("[1,"), std::string("[]")}) {
    (void)ParseJson(before);
    Result<JsonValue> small = ParseJson(R"({"queryText":"from t select a"})");
    ASSERT_TRUE(small.ok()) << small.error().message();
    EXPECT_EQ(small->ToJson(), R"({"queryText":"from t select a"})");
  }
  Result<JsonValue> again = ParseJson(large);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->AsArray()->size(), 5000u);
  EXPECT_FALSE(ParseJson("[1,").ok());
}

TEST(ParseJsonTest, DescribeJsonErrorNamesRefusalsTheGrammarAllows) {
  EXPECT_EQ(DescribeJsonError("[1, 123456789012345678901]", simdjson::NUMBER_ERROR).message(),
            "number 123456789012345678901 out of 64-bit integer range at offset 4");
  EXPECT_EQ(DescribeJsonError("[\"a\xff\"]", simdjson::UTF8_ERROR).message(),
            R"(invalid UTF-8 byte '\xff' in string literal at offset 3)");
  EXPECT_EQ(DescribeJsonError(R"(["\udc00"])", simdjson::STRING_ERROR).message(),
            R"(lone surrogate \udc00 in string literal at offset 2)");
  EXPECT_EQ(DescribeJsonError("[1]", simdjson::MEMALLOC).message(),
            "out of memory while reading JSON");
  // A syntax fault is described whatever code simdjson gave.
  EXPECT_EQ(DescribeJsonError("[1,]", simdjson::TAPE_ERROR).message(),
            "invalid character ']' looking for beginning of value at offset 3");
}

TEST(ParseJsonDomTest, ElementOutlivesTheText) {
  simdjson::dom::parser parser;
  simdjson::dom::element element;
  {
    std::string text = R"({"a":"\ud800", "b": 100000000000000000000})";
    Result<simdjson::dom::element> r = ParseJsonDom(parser, text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    element = *r;
    text.assign(text.size(), ' ');
  }
  EXPECT_EQ(JsonValueFromDom(element),
            JsonValue(JsonObject{{"a", "\xEF\xBF\xBD"}, {"b", 1e20}}));
}

// Mutated documents: whatever simdjson accepts, the scanner accepts, and
// whatever simdjson refuses gets a located description, never the fallback.
TEST(ParseJsonTest, ScannerAgreesWithSimdjsonOnMutatedDocuments) {
  const std::vector<std::string> seeds = {
      R"({"object":{"metadata":[{"name":"a","type":"int8","index":0}],"d":[[1,"x",true,null]]}})",
      R"([1.5e10,-0,0.25,"\u00e9\n",{"k":[[],{}]},false,12345678901234567890123])",
      R"({"endpoint":"https://h/p","pragma":"","maxConcurrency":4,"timeoutSeconds":30})",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
  };
  const std::string alphabet = "{}[],:\"\\ 0123456789.eE+-tfnulrsaxu\xff\xc3\x80\t";
  std::mt19937 rng(20240601);
  simdjson::dom::parser parser;
  int refused = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(text.begin() + at, alphabet[rng() % alphabet.size()]); break;
        case 2: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 3: text.resize(at); break;
      }
    }
    Result<simdjson::dom::element> r = ParseJsonDom(parser, text);
    const Error described = DescribeJsonError(text, simdjson::TAPE_ERROR);
    if (r.ok()) {
      EXPECT_THAT(described.message(), StartsWith("invalid JSON: ")) << text;
    } else {
      ++refused;
      EXPECT_THAT(r.error().message(), ::testing::Not(StartsWith("invalid JSON: "))) << text;
      EXPECT_EQ(r.error().message(), described.message()) << text;
    }
  }
  EXPECT_GT(refused, 1000);
}

TEST(JsonValueTest, ToJsonWritesCompactText) {
  Result<JsonValue> r = ParseJson(R"({"b":[1,2.5,"x<"],"a":null,"c":{"t":true}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ToJson(), R"({"a":null,"b":[1,2.5,"x\u003c"],"c":{"t":true}})");
}

TEST(JsonValueTest, DescribeJsonFoundShowsKindAndScalarValue) {
  EXPECT_EQ(DescribeJsonFound(JsonValue()), "null");
  EXPECT_EQ(DescribeJsonFound(JsonValue("4")), R"(string "4")");
  EXPECT_EQ(DescribeJsonFound(JsonValue(1.5)), "number 1.5");
  EXPECT_EQ(DescribeJsonFound(JsonValue(false)), "boolean false");
  EXPECT_EQ(DescribeJsonFound(JsonValue(JsonArray{1})), "array");
  EXPECT_EQ(DescribeJsonFound(JsonValue(JsonObject{})), "object");
  EXPECT_EQ(DescribeJsonFound(JsonValue(std::string(41, 'a'))),
            "string \"" + std::string(40, 'a') + "\"...");
}

// A record shaped like one column description of a search answer.
struct Column {
  std::string name = "keep";
  int64_t index = 7;
};

Error DecodeColumn(std::string_view json, Column& column, std::string_view path = {}) {
  simdjson::dom::parser parser;
  Result<simdjson::dom::element> doc = ParseJsonDom(parser, json);
  if (!doc.ok()) return doc.error();
  const JsonField fields[] = {JsonField::String("name", &column.name),
                              JsonField::Int64("index", &column.index)};
  return DecodeJsonObject(*doc, fields, path);
}

struct DecodeCase {
  std::string json;
  std::string name;
  int64_t index;
};

TEST(DecodeJsonObjectTest, MatchesKeysIgnoringCaseAndLaterKeysWin) {
  const std::vector<DecodeCase> cases = {
      {R"({"name":"a","index":3})", "a", 3},
      {R"({"NAME":"a","Index":3})", "a", 3},
      {R"({"name":"a","name":"b"})", "b", 7},
      {R"({"name":"a","nAmE":"b"})", "b", 7},
      {R"({"name":null,"index":null})", "keep", 7},
      {R"({"name":"a","name":null})", "a", 7},
      {R"({"other":1,"names":"x"})", "keep", 7},
      {"{}", "keep", 7},
      {"null", "keep", 7},
      {R"({"index":4.0})", "keep", 4},
      {R"({"index":-1e3})", "keep", -1000},
      {R"({"index":9223372036854775807})", "keep", std::numeric_limits<int64_t>::max()},
      {R"({"index":-9223372036854775808})", "keep", std::numeric_limits<int64_t>::min()},
  };
  for (const DecodeCase& c : cases) {
    Column column;
    Error err = DecodeColumn(c.json, column);
    ASSERT_TRUE(err.ok()) << c.json << ": " << err.message();
    EXPECT_EQ(column.name, c.name) << c.json;
    EXPECT_EQ(column.index, c.index) << c.json;
  }
}

TEST(DecodeJsonObjectTest, WrongKindsNameTheKeyTheTypeAndWhatWasFound) {
  const std::vector<FaultCase> cases = {
      {R"({"index":"3"})", R"("index" must be an int64, found string "3")"},
      {R"({"Index":1.5})", R"("Index" must be an int64, found number 1.5 (has a fraction))"},
      {R"({"index":9223372036854775808})",
       R"("index" must be an int64, found number 9223372036854775808 (out of range))"},
      {R"({"index":1e19})", R"("index" must be an int64, found number 10000000000000000000 (out of range))"},
      {R"({"index":123456789012345678901234})",
       R"("index" must be an int64, found number 1.2345678901234569e+23 (out of range))"},
      {R"({"index":-9223372036854775809})",
       R"("index" must be an int64, found number -9223372036854776000 (out of range))"},
      {R"({"index":true})", R"("index" must be an int64, found boolean true)"},
      {R"({"index":[]})", R"("index" must be an int64, found array)"},
      {R"({"name":5})", R"("name" must be a string, found number 5)"},
      {R"({"name":-5})", R"("name" must be a string, found number -5)"},
      {R"({"name":false})", R"("name" must be a string, found boolean false)"},
      {R"({"name":{"a":1}})", R"("name" must be a string, found object)"},
      {"[1]", "the document must be an object, found array"},
      {R"("x")", R"(the document must be an object, found string "x")"},
      {"{", "unexpected end of JSON input"},
  };
  for (const FaultCase& c : cases) {
    Column column;
    Error err = DecodeColumn(c.input, column);
    ASSERT_FALSE(err.ok()) << c.input;
    EXPECT_EQ(err.message(), c.message) << c.input;
  }
}

TEST(DecodeJsonObjectTest, NestedRecordsReportTheirPath) {
  Column column;
  EXPECT_EQ(DecodeColumn(R"({"index":"x"})", column, "object.metadata[0]").message(),
            R"("object.metadata[0].index" must be an int64, found string "x")");
  EXPECT_EQ(DecodeColumn("7", column, "object.metadata[0]").message(),
            R"("object.metadata[0]" must be an object, found number 7)");

  std::string inner;
  const JsonField innerFields[] = {JsonField::String("name", &inner)};
  const JsonField outerFields[] = {JsonField::Custom(
      "object", [&](simdjson::dom::element value, std::string_view path) {
        return DecodeJsonObject(value, innerFields, path);
      })};
  simdjson::dom::parser parser;
  Result<simdjson::dom::element> ok = ParseJsonDom(parser, R"({"OBJECT":{"Name":"n"}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(DecodeJsonObject(*ok, outerFields).ok());
  EXPECT_EQ(inner, "n");

  Result<simdjson::dom::element> bad = ParseJsonDom(parser, R"({"Object":{"name":1}})");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(DecodeJsonObject(*bad, outerFields).message(),
            R"("Object.name" must be a string, found number 1)");
}

TEST(JsonPathTest, PathsJoinMembersAndIndexes) {
  EXPECT_EQ(JsonMemberPath("", "object"), "object");
  EXPECT_EQ(JsonMemberPath("object", "d"), "object.d");
  EXPECT_EQ(JsonIndexPath("object.d", 3), "object.d[3]");
  EXPECT_EQ(JsonTypeError("", "an object", "null").message(),
            "the document must be an object, found null");
}

}  // namespace
}  // namespace quarnix
