// The error locator's messages, through the reader that uses them.
#include "base/json_error_locator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"

namespace quarnix {
namespace {

using ::testing::StartsWith;

// A text that ParseJson must refuse, with the whole message it must give.
struct FaultCase {
  // Held with its length, because one row has a NUL byte inside its string literal, where a C
  // string would end.
  std::string input;
  std::string message;
};

// Offsets count bytes from 0: in {"a":x} the x is the sixth byte, so offset 5. A bad byte is shown
// escaped, but a valid two-byte character is quoted whole. In 01 the number ends after the leading
// zero, so the 1 counts as text after the top-level value. An out-of-range number is quoted up to
// 40 characters and then cut with three dots, as the row of 400 nines shows.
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
      {"[" + std::string(400, '9') + "]", "number " + std::string(40, '9') + "... out of range at offset 1"},
  };
  for (const FaultCase& c : cases) {
    Result<JsonValue> r = ParseJson(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
}

// Asks the locator directly, because ParseJson repairs wide integers, invalid UTF-8 and lone
// surrogates and would report no error for them. The grammar finds no fault in the first four
// texts, so there the simdjson code decides what is reported.
TEST(ParseJsonTest, DescribeJsonErrorNamesRefusalsTheGrammarAllows) {
  EXPECT_EQ(DescribeJsonError("[1, 123456789012345678901]", simdjson::NUMBER_ERROR).message(),
            "number 123456789012345678901 out of 64-bit integer range at offset 4");
  EXPECT_EQ(DescribeJsonError("[\"a\xff\"]", simdjson::UTF8_ERROR).message(),
            R"(invalid UTF-8 byte '\xff' in string literal at offset 3)");
  // The offset is that of the backslash that starts the escape: the bracket is 0 and the quote is
  // 1.
  EXPECT_EQ(DescribeJsonError(R"(["\udc00"])", simdjson::STRING_ERROR).message(),
            R"(lone surrogate \udc00 in string literal at offset 2)");
  EXPECT_EQ(DescribeJsonError("[1]", simdjson::MEMALLOC).message(), "out of memory while reading JSON");
  // A syntax fault is described whatever code simdjson gave.
  EXPECT_EQ(DescribeJsonError("[1,]", simdjson::TAPE_ERROR).message(),
            "invalid character ']' looking for beginning of value at offset 3");
}

// Mutated documents: whatever simdjson accepts, the scanner accepts, and
// whatever simdjson refuses gets a located description, never the fallback.
TEST(ParseJsonTest, ScannerAgreesWithSimdjsonOnMutatedDocuments) {
  // The second seed holds a 23-digit integer, so mutations also reach the repair of valid texts;
  // the last has characters of two, three and four UTF-8 bytes to break.
  const std::vector<std::string> seeds = {
      R"({"object":{"metadata":[{"name":"a","type":"int8","index":0}],"d":[[1,"x",true,null]]}})",
      R"([1.5e10,-0,0.25,"\u00e9\n",{"k":[[],{}]},false,12345678901234567890123])",
      R"({"endpoint":"https://h/p","pragma":"","maxConcurrency":4,"timeoutSeconds":30})",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
  };
  const std::string alphabet = "{}[],:\"\\ 0123456789.eE+-tfnulrsaxu\xff\xc3\x80\t";
  // The fixed seed, with rng() reduced by % instead of a library distribution, gives the same
  // documents on each run, so a failure can be repeated.
  std::mt19937 rng(20240601);
  simdjson::dom::parser parser;
  int refused = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An edit can leave the text empty, by erasing its last byte or cutting at 0; the loop then
    // ends before rng() % text.size() divides by zero.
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
    // TAPE_ERROR names nothing that simdjson could not store, so a text without a syntax fault
    // gets the general "invalid JSON: " message. That prefix therefore tells whether the scanner
    // found a fault.
    const Error described = DescribeJsonError(text, simdjson::TAPE_ERROR);
    if (r.ok()) {
      EXPECT_THAT(described.message(), StartsWith("invalid JSON: ")) << text;
    } else {
      ++refused;
      EXPECT_THAT(r.error().message(), ::testing::Not(StartsWith("invalid JSON: "))) << text;
      EXPECT_EQ(r.error().message(), described.message()) << text;
    }
  }
  // Guards against a run that proves little: more than 1000 of the 20000 texts must have taken the
  // refusal branch.
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace quarnix
