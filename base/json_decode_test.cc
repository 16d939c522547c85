/*
 * Checks record decoding and its messages by parsing small JSON texts and comparing the resulting
 * fields or the exact error text. Two tables drive most cases through DecodeColumn, one for inputs
 * that decode and one for inputs that fail. The remaining tests cover descriptions of JsonValue,
 * nested records read by a custom reader, and path building. The simdjson overload of
 * DescribeJsonFound is exercised through the failure messages.
 */
#include "base/json_decode.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quarnix {
namespace {

struct FaultCase {
  std::string input;
  std::string message;
};

TEST(JsonValueTest, DescribeJsonFoundShowsKindAndScalarValue) {
  EXPECT_EQ(DescribeJsonFound(JsonValue()), "null");
  EXPECT_EQ(DescribeJsonFound(JsonValue("4")), R"(string "4")");
  EXPECT_EQ(DescribeJsonFound(JsonValue(1.5)), "number 1.5");
  EXPECT_EQ(DescribeJsonFound(JsonValue(false)), "boolean false");
  EXPECT_EQ(DescribeJsonFound(JsonValue(JsonArray{1})), "array");
  EXPECT_EQ(DescribeJsonFound(JsonValue(JsonObject{})), "object");
  // One byte over the limit of 40: the last letter is dropped and the dots stand outside the
  // quotes.
  EXPECT_EQ(DescribeJsonFound(JsonValue(std::string(41, 'a'))), "string \"" + std::string(40, 'a') + "\"...");
}

// A record shaped like one column description of a search answer.
struct Column {
  // The defaults differ from empty and zero, so a test can tell an untouched field from one that
  // was written.
  std::string name = "keep";
  int64_t index = 7;
};

// The parser is local and owns the DOM, so decoding has to finish before the return; the column
// keeps its own copies.
Error DecodeColumn(std::string_view json, Column& column, std::string_view path = {}) {
  simdjson::dom::parser parser;
  Result<simdjson::dom::element> doc = ParseJsonDom(parser, json);
  // A syntax error is passed on unchanged, which is how the input "{" yields a message with no
  // path.
  if (!doc.ok()) return doc.error();
  const JsonField fields[] = {JsonField::String("name", &column.name), JsonField::Int64("index", &column.index)};
  return DecodeJsonObject(*doc, fields, path);
}

struct DecodeCase {
  std::string json;
  std::string name;
  int64_t index;
};

TEST(DecodeJsonObjectTest, MatchesKeysIgnoringCaseAndLaterKeysWin) {
  // The expected "keep" and 7 mark fields that must stay untouched. A later null does not undo an
  // earlier value: "a" then null leaves "a". The last two rows are the int64 limits written as
  // plain integers, which are accepted exactly.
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
    // A fresh record for each case, so that no value carries over from the case before.
    Column column;
    Error err = DecodeColumn(c.json, column);
    ASSERT_TRUE(err.ok()) << c.json << ": " << err.message();
    EXPECT_EQ(column.name, c.name) << c.json;
    EXPECT_EQ(column.index, c.index) << c.json;
  }
}

TEST(DecodeJsonObjectTest, WrongKindsNameTheKeyTheTypeAndWhatWasFound) {
  // The out-of-range rows arrive by different routes. 9223372036854775808 fits uint64 and is shown
  // digit for digit. 1e19 has an exponent and is judged as binary64. -9223372036854775809 is wider
  // than 64 bits and rounds to -2^63, so the message shows -9223372036854776000 and the strict
  // lower bound refuses it.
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
  // Here the record itself has the wrong kind, so the path stays as given, with no member
  // appended.
  EXPECT_EQ(DecodeColumn("7", column, "object.metadata[0]").message(),
            R"("object.metadata[0]" must be an object, found number 7)");

  std::string inner;
  const JsonField inner_fields[] = {JsonField::String("name", &inner)};
  // The reader captures inner_fields by reference, and that array points to inner; both must
  // outlive the decode calls below.
  const JsonField outer_fields[] = {
      JsonField::Custom("object", [&](simdjson::dom::element value, std::string_view path) {
        return DecodeJsonObject(value, inner_fields, path);
      })};
  simdjson::dom::parser parser;
  Result<simdjson::dom::element> ok = ParseJsonDom(parser, R"({"OBJECT":{"Name":"n"}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(DecodeJsonObject(*ok, outer_fields).ok());
  EXPECT_EQ(inner, "n");

  // Parsing again with the same parser invalidates the first document, so the checks on it have to
  // come before this line.
  Result<simdjson::dom::element> bad = ParseJsonDom(parser, R"({"Object":{"name":1}})");
  ASSERT_TRUE(bad.ok());
  // The outer decode passes "Object" as the path, and the inner one appends "name" to it.
  EXPECT_EQ(DecodeJsonObject(*bad, outer_fields).message(), R"("Object.name" must be a string, found number 1)");
}

TEST(JsonPathTest, PathsJoinMembersAndIndexes) {
  EXPECT_EQ(JsonMemberPath("", "object"), "object");
  EXPECT_EQ(JsonMemberPath("object", "d"), "object.d");
  EXPECT_EQ(JsonIndexPath("object.d", 3), "object.d[3]");
  EXPECT_EQ(JsonTypeError("", "an object", "null").message(), "the document must be an object, found null");
}

}  // namespace
}  // namespace quarnix
