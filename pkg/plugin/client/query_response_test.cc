/*
 * Decodes small JSON bodies and compares the resulting columns, rows and error messages with
 * literals. Successful decodes mostly go through MustDecode, and rows are read back with RowTexts,
 * which walks the iterators a consumer would use. Two tables drive the parameterized tests: one
 * pairs bodies with their decoded content, the other pairs bodies with the exact failure message.
 * The later tests look at lifetime: buffers that end before the response is read, responses that
 * move, and parsers that return to their pool. Each local pool is declared before the responses
 * decoded with it, so it outlives their leases.
 */
#include "pkg/plugin/client/query_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quarnix {
namespace {

using ::testing::ElementsAre;

// The cells of every row as compact JSON texts, for comparisons.
std::vector<std::vector<std::string>> RowTexts(const QueryResponse& response) {
  // Minified strings keep their quotes, so the string "1" and the number 1 compare as different
  // texts. A null row and an empty row both give an empty inner vector.
  std::vector<std::vector<std::string>> rows;
  for (ResponseRow row : response.object.D) {
    // The reference is valid until the next emplace_back, which may reallocate `rows`; it is used
    // within one iteration only.
    std::vector<std::string>& cells = rows.emplace_back();
    for (simdjson::dom::element cell : row) cells.push_back(simdjson::minify(cell));
  }
  return rows;
}

// A failed decode is recorded without ending the test, because the fatal ASSERT macros cannot be
// used in a function that returns a value. The caller then goes on with an empty response, and its
// own comparisons may fail as well.
QueryResponse MustDecode(std::string body) {
  Result<QueryResponse> response = DecodeQueryResponse(std::move(body));
  EXPECT_TRUE(response.ok()) << response.error().message();
  if (!response.ok()) return QueryResponse();
  // QueryResponse is move-only, so the value has to be moved out of the result.
  return std::move(response).value();
}

TEST(QueryResponseTest, DecodesColumnsAndRowsOfTheCompactAnswer) {
  QueryResponse response = MustDecode(R"({"object":{"metadata":[{"type":"str","name":"host","index":0},)"
                                      R"({"type":"timestamp","name":"t","index":1}],)"
                                      R"("d":[["web-1",1734000000000],["db-2",1734000000040]]}})");
  EXPECT_THAT(response.object.Metadata,
              ElementsAre(ResponseMetadata{"str", "host", 0}, ResponseMetadata{"timestamp", "t", 1}));
  EXPECT_EQ(response.object.D.size(), 2u);
  EXPECT_THAT(RowTexts(response),
              ElementsAre(ElementsAre("\"web-1\"", "1734000000000"), ElementsAre("\"db-2\"", "1734000000040")));
}

TEST(QueryResponseTest, CellsKeepTheirJsonKind) {
  QueryResponse response =
      MustDecode(R"({"object":{"d":[[1.5,"x",true,false,null,[1,"a"],{"k":"v"},123456789012345678901234567890,-7]]}})");
  // Fatal on purpose: without rows, begin() is a default iterator, and dereferencing it below
  // would be invalid.
  ASSERT_EQ(response.object.D.size(), 1u);
  std::vector<simdjson::dom::element_type> kinds;
  std::vector<double> numbers;
  // Dereferencing gives a ResponseRow by value; the range-for keeps that temporary alive for the
  // whole loop.
  for (simdjson::dom::element cell : *response.object.D.begin()) {
    kinds.push_back(cell.type());
    double d;
    // `d` is set only on success. Strings, booleans, null, the array and the object fail here and
    // add nothing, while the int64 -7 converts to -7.0, so nine cells give three numbers.
    if (cell.get_double().get(d) == simdjson::SUCCESS) numbers.push_back(d);
  }
  using T = simdjson::dom::element_type;
  // The 30-digit integer exceeds even the unsigned 64-bit range and so is expected as DOUBLE; -7
  // fits and stays INT64.
  EXPECT_THAT(kinds, ElementsAre(T::DOUBLE, T::STRING, T::BOOL, T::BOOL, T::NULL_VALUE, T::ARRAY, T::OBJECT, T::DOUBLE,
                                 T::INT64));
  // A big integer is a binary64 number, like every other number.
  EXPECT_THAT(numbers, ElementsAre(1.5, 1.2345678901234568e29, -7.0));
}

// `rows` holds the cell texts as RowTexts writes them. `name` becomes part of the test's name, so
// it must be unique within the table and free of spaces and punctuation.
struct ShapeCase {
  std::string name;
  std::string body;
  std::vector<ResponseMetadata> metadata;
  std::vector<std::vector<std::string>> rows;
};

class QueryResponseShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(QueryResponseShapeTest, Decodes) {
  const ShapeCase& c = GetParam();
  QueryResponse response = MustDecode(c.body);
  EXPECT_EQ(response.object.Metadata, c.metadata);
  // The size is checked apart from the rows because the two come from different places: size()
  // returns the count taken while decoding, whereas RowTexts walks the parsed array.
  EXPECT_EQ(response.object.D.size(), c.rows.size());
  EXPECT_EQ(RowTexts(response), c.rows);
}

// The cases with repeated keys cover both column readers. In
// {"name":"a","index":4.0,"Name":"b","index":7} the quick reader stores "a", then gives up at 4.0,
// which is not an INT64 element; the general reader starts again and ends with "b" and 7. In the
// second column 2e0 forces the same restart, and the later null type leaves "x" in place. The
// third column, with two string types, never leaves the quick reader. LaterKeyWins expects the
// second list to replace the first, not to extend it.
INSTANTIATE_TEST_SUITE_P(
    Rules, QueryResponseShapeTest,
    ::testing::Values(
        ShapeCase{"KeysIgnoreLetterCase",
                  R"({"OBJECT":{"MetaData":[{"TYPE":"str","Name":"a","INDEX":3}],"D":[["x"]]}})",
                  {{"str", "a", 3}},
                  {{"\"x\""}}},
        ShapeCase{"OtherKeysAreIgnoredAtEveryLevel",
                  R"({"status":"ok","took":[1,{"x":2}],"object":{"requestId":7,)"
                  R"("metadata":[{"type":"int8","name":"n","index":0,"extra":{"a":[1]},"nullable":true}],)"
                  R"("d":[[5]],"timing":{"ms":3}}})",
                  {{"int8", "n", 0}},
                  {{"5"}}},
        ShapeCase{"EmptyDocumentObject", R"({})", {}, {}},
        ShapeCase{"ObjectWithoutMembers", R"({"object":{}})", {}, {}},
        ShapeCase{"EmptyListsGiveAnEmptyAnswer", R"({"object":{"metadata":[],"d":[]}})", {}, {}},
        ShapeCase{"NullMembersAreMissingMembers",
                  R"({"object":{"metadata":[{"type":null,"name":null,"index":null}],"d":null}})",
                  {{"", "", 0}},
                  {}},
        ShapeCase{"NullObject", R"({"object":null})", {}, {}}, ShapeCase{"NullDocument", R"(null)", {}, {}},
        ShapeCase{"MissingColumnMembersStayEmpty",
                  R"({"object":{"metadata":[{"name":"a"},{},null]}})",
                  {{"", "a", 0}, {"", "", 0}, {"", "", 0}},
                  {}},
        ShapeCase{"RowsWithoutColumns", R"({"object":{"d":[[1,2],[]]}})", {}, {{"1", "2"}, {}}},
        ShapeCase{"NullRowHasNoCells", R"({"object":{"d":[[1],null,[2]]}})", {}, {{"1"}, {}, {"2"}}},
        ShapeCase{"LaterKeyWins",
                  R"({"object":{"d":[[1]],"metadata":[{"name":"a"}],"D":[[2],[3]],"METADATA":[{"name":"b"}]}})",
                  {{"", "b", 0}},
                  {{"2"}, {"3"}}},
        ShapeCase{"IndexWithoutFraction",
                  R"({"object":{"metadata":[{"index":4.0},{"index":-2},{"index":1e3}]}})",
                  {{"", "", 4}, {"", "", -2}, {"", "", 1000}},
                  {}},
        ShapeCase{"LaterKeyWinsWithinAColumnOfEveryForm",
                  R"({"object":{"metadata":[{"name":"a","index":4.0,"Name":"b","index":7},)"
                  R"({"index":7,"type":"x","INDEX":2e0,"type":null},{"type":"t","type":"u"}]}})",
                  {{"", "b", 7}, {"x", "", 2}, {"u", "", 0}},
                  {}},
        ShapeCase{"EscapedAndNonAsciiTexts",
                  R"({"object":{"metadata":[{"name":"caf\u00e9 \"q\""}],"d":[["line\nnext \ud83d\ude00"]]}})",
                  {{"", "caf\xc3\xa9 \"q\"", 0}},
                  {{"\"line\\nnext \xf0\x9f\x98\x80\""}}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

// `message` is the complete text, compared for equality, so a change of wording in the JSON
// helpers shows up here.
struct FailureCase {
  std::string name;
  std::string body;
  std::string message;
};

class QueryResponseFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(QueryResponseFailureTest, FailsWithMessage) {
  const FailureCase& c = GetParam();
  Result<QueryResponse> response = DecodeQueryResponse(c.body);
  // Must be fatal, since the error is read on the next line.
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), c.message);
}

// Positions in the paths count from zero: in FractionIndex the first column decodes and the second
// is reported as metadata[1]. Path parts are the keys as the body spells them, not the lower-case
// names they are matched against. The outermost value has an empty path and is called "the
// document".
INSTANTIATE_TEST_SUITE_P(
    WrongKinds, QueryResponseFailureTest,
    ::testing::Values(
        FailureCase{"TextIndex", R"({"object":{"metadata":[{"index":"2"}]}})",
                    R"("object.metadata[0].index" must be an int64, found string "2")"},
        FailureCase{"FractionIndex", R"({"object":{"metadata":[{"name":"a"},{"index":1.5}]}})",
                    R"("object.metadata[1].index" must be an int64, found number 1.5 (has a fraction))"},
        FailureCase{"NumberName", R"({"object":{"metadata":[{"name":5}]}})",
                    R"("object.metadata[0].name" must be a string, found number 5)"},
        FailureCase{"BoolType", R"({"object":{"metadata":[{"type":true}]}})",
                    R"("object.metadata[0].type" must be a string, found boolean true)"},
        FailureCase{"RowNotAList", R"({"object":{"d":[[1],5]}})", R"("object.d[1]" must be an array, found number 5)"},
        FailureCase{"RowIsAnObject", R"({"object":{"d":[{"a":1}]}})",
                    R"("object.d[0]" must be an array, found object)"},
        FailureCase{"RowsNotAList", R"({"object":{"d":{"0":[1]}}})", R"("object.d" must be an array, found object)"},
        FailureCase{"MetadataNotAList", R"({"object":{"metadata":"str"}})",
                    R"("object.metadata" must be an array, found string "str")"},
        FailureCase{"ColumnNotAnObject", R"({"object":{"metadata":[[1]]}})",
                    R"("object.metadata[0]" must be an object, found array)"},
        FailureCase{"ObjectNotAnObject", R"({"object":[1,2]})", R"("object" must be an object, found array)"},
        FailureCase{"DocumentNotAnObject", R"([1,2])", "the document must be an object, found array"},
        FailureCase{"PathKeepsTheAnswersSpelling", R"({"Object":{"METADATA":[{"Index":"x"}]}})",
                    R"("Object.METADATA[0].Index" must be an int64, found string "x")"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Offsets count bytes from zero: {"object":{}} fills bytes 0 to 12 and the space is byte 13, so
// the stray x is at 14. Input that ends too early is reported without an offset.
INSTANTIATE_TEST_SUITE_P(
    NotJson, QueryResponseFailureTest,
    ::testing::Values(FailureCase{"HtmlPage", "<html><body>Bad Gateway</body></html>",
                                  "invalid character '<' looking for beginning of value at offset 0"},
                      FailureCase{"EmptyBody", "", "unexpected end of JSON input"},
                      FailureCase{"CutShort", R"({"object":{"d":[[1,2)", "unexpected end of JSON input"},
                      FailureCase{"TrailingGarbage", R"({"object":{}} x)",
                                  "invalid character 'x' after top-level value at offset 14"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The same JSON takes three routes: a string with enough spare capacity, one trimmed so that
// DecodeQueryResponse may have to enlarge it first, and a view parsed from a copy.
TEST(QueryResponseTest, PaddedAndUnpaddedBodiesDecodeAlike) {
  const std::string json = R"({"object":{"metadata":[{"type":"str","name":"a","index":0}],"d":[["x"],["y"]]}})";
  std::string padded;
  padded.reserve(json.size() + kJsonPadding);
  padded = json;
  // Confirms that the assignment kept the reserved capacity; otherwise this body would take the
  // same route as the trimmed one.
  ASSERT_GE(padded.capacity() - padded.size(), kJsonPadding);
  std::string tight = json;
  tight.shrink_to_fit();

  QueryResponse a = MustDecode(std::move(padded));
  QueryResponse b = MustDecode(std::move(tight));
  EXPECT_EQ(a.object.Metadata, b.object.Metadata);
  EXPECT_EQ(RowTexts(a), RowTexts(b));
  // Without taking the body: unpadded bytes are copied, the view may end.
  JsonParserPool pool(JsonParserPool::kDefaultBudgetBytes);
  // The string behind the view is destroyed when the lambda returns, before the rows are read, so
  // the comparison below holds only if the response keeps its own copy of the text.
  Result<QueryResponse> c = [&] {
    const std::string view = json;
    return DecodeQueryResponseInPlace(view, false, pool);
  }();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(RowTexts(a), RowTexts(*c));
}

// Rows refer into the parsed document held by the response's lease, so a move must hand that
// document over without invalidating them.
TEST(QueryResponseTest, RowsStayReadableAfterTheResponseMoves) {
  JsonParserPool pool(JsonParserPool::kDefaultBudgetBytes);
  Result<QueryResponse> decoded = DecodeQueryResponse(R"({"object":{"d":[["a"],["b"]]}})", pool);
  ASSERT_TRUE(decoded.ok());
  std::vector<QueryResponse> kept;
  kept.push_back(std::move(decoded).value());
  // When the vector grows, the noexcept move constructor lets it move the existing response into
  // the new storage.
  kept.emplace_back();  // may move the first element
  EXPECT_THAT(RowTexts(kept[0]), ElementsAre(ElementsAre("\"a\""), ElementsAre("\"b\"")));
}

TEST(JsonParserPoolTest, ParsersReturnWhenTheResponseIsGone) {
  JsonParserPool pool(JsonParserPool::kDefaultBudgetBytes);
  {
    // The inner block ends the life of both responses before the idle parsers are counted again.
    Result<QueryResponse> first = DecodeQueryResponse(R"({"object":{"d":[[1]]}})", pool);
    Result<QueryResponse> second = DecodeQueryResponse(R"({"object":{"d":[[2]]}})", pool);
    ASSERT_TRUE(first.ok() && second.ok());
    // Both parsers are leased while the responses live, so none is idle.
    EXPECT_EQ(pool.IdleParsers(), 0u);
    // Two live answers use two parsers: each still reads its own rows.
    EXPECT_THAT(RowTexts(*first), ElementsAre(ElementsAre("1")));
    EXPECT_THAT(RowTexts(*second), ElementsAre(ElementsAre("2")));
  }
  EXPECT_EQ(pool.IdleParsers(), 2u);
  // A failed decode returns its parser too.
  EXPECT_FALSE(DecodeQueryResponse("nope", pool).ok());
  // The failed decode held its lease in a local response, which is destroyed on the error return.
  // The count stays at 2, not 3, because the decode took one of the idle parsers and gave it back.
  EXPECT_EQ(pool.IdleParsers(), 2u);
}

TEST(JsonParserPoolTest, ConcurrentDecodesEachReadTheirOwnAnswer) {
  JsonParserPool pool(JsonParserPool::kDefaultBudgetBytes);
  // One slot for each thread, sized up front: each thread writes its own element and the vector
  // never grows, so no lock is needed.
  std::vector<std::string> seen(8);
  {
    // The jthreads join when this block ends, which makes it sound to read `seen` afterwards and
    // keeps `pool` alive while they run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&pool, &seen, t] {
        for (int round = 0; round < 50; ++round) {
          const std::string cell = "\"t" + std::to_string(t) + "\"";
          // Thread 3 decodes {"object":{"d":[["t3"]]}}, so a cell that came from another thread's
          // document would differ.
          Result<QueryResponse> response = DecodeQueryResponse(R"({"object":{"d":[[)" + cell + "]]}}", pool);
          if (!response.ok()) return;
          std::vector<std::vector<std::string>> rows = RowTexts(*response);
          // The sizes are tested before indexing. An early return leaves the thread's slot empty,
          // which the comparison after the join reports.
          if (rows.size() != 1 || rows[0].size() != 1 || rows[0][0] != cell) return;
        }
        seen[t] = "ok";
      });
    }
  }
  EXPECT_EQ(seen, std::vector<std::string>(8, "ok"));
  // A thread holds one response at a time, so at most eight parsers are leased at once; fewer are
  // enough when the threads overlap less, hence an upper bound.
  EXPECT_LE(pool.IdleParsers(), 8u);
}

}  // namespace
}  // namespace quarnix
