/*
 * Runs JSON documents through NewTypedQuery and compares what the accessors of BackendQuery give,
 * failures included. Most tests loop over a table of cases and print the document with a mismatch.
 * Error messages are compared in full, so a change of wording in the JSON helpers shows up here
 * too.
 */
#include "pkg/plugin/typed_query/typed_query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarnix {
namespace {

// Fills the other members of the host's query as well, with values that must not influence the
// result: just the JSON document is decoded.
HostQuery Query(std::string json) {
  HostQuery q;
  q.refId = "A";
  q.queryType = "ignored";
  q.maxDataPoints = 100;
  q.json = std::move(json);
  return q;
}

struct AccessorCase {
  std::string json;
  bool has_query_text;
  std::optional<std::string> query_text;  // nullopt: QueryText fails
  bool has_query_pragma;
  std::optional<std::string> query_pragma;  // nullopt: QueryPragma fails
};

TEST(BackendQueryTest, AccessorsFollowTheDocument) {
  const std::vector<AccessorCase> cases = {
      {R"({"refId":"A","queryText":"select 1"})", true, "select 1", false, std::nullopt},
      {R"({"queryText":""})", true, "", false, std::nullopt},
      {R"({"queryText":"q","pragma":""})", true, "q", false, ""},
      {R"({"queryText":"q","pragma":"dash"})", true, "q", true, "dash"},
      {R"({"QueryText":"q"})", false, std::nullopt, false, std::nullopt},
      {R"({"queryText":"a","queryText":"b"})", true, "b", false, std::nullopt},
      {"null", false, std::nullopt, false, std::nullopt},
      {"{}", false, std::nullopt, false, std::nullopt},
      // Present but not text: reported as present, read as a failure.
      {R"({"queryText":null,"pragma":null})", true, std::nullopt, true, std::nullopt},
      {R"({"queryText":5,"pragma":[]})", true, std::nullopt, true, std::nullopt},
  };
  for (const AccessorCase& c : cases) {
    Result<BackendQuery> q = NewTypedQuery(Query(c.json));
    ASSERT_TRUE(q.ok()) << c.json << ": " << q.error().message();
    EXPECT_EQ(q->HasQueryText(), c.has_query_text) << c.json;
    Result<std::string> text = q->QueryText();
    EXPECT_EQ(text.ok(), c.query_text.has_value()) << c.json;
    // Both sides are asked because the check above does not stop the test on a mismatch, and
    // reading a value that is not there would be undefined.
    if (text.ok() && c.query_text) {
      EXPECT_EQ(*text, *c.query_text) << c.json;
    }
    EXPECT_EQ(q->HasQueryPragma(), c.has_query_pragma) << c.json;
    Result<std::string> pragma = q->QueryPragma();
    EXPECT_EQ(pragma.ok(), c.query_pragma.has_value()) << c.json;
    if (pragma.ok() && c.query_pragma) {
      EXPECT_EQ(*pragma, *c.query_pragma) << c.json;
    }
  }
}

TEST(BackendQueryTest, KeepsEveryMemberOfTheDocument) {
  Result<BackendQuery> q =
      NewTypedQuery(Query(R"({"refId":"A","queryText":"q","datasource":{"uid":"x"},"hide":false})"));
  ASSERT_TRUE(q.ok());
  // The four are refId, queryText, datasource and hide: members without an accessor are kept too.
  EXPECT_EQ(q->values.size(), 4u);
  // The nested object is compared by value, so its own members must have survived the decoding as
  // well.
  EXPECT_EQ(q->values.at("datasource"), JsonValue(JsonObject{{"uid", "x"}}));
  EXPECT_EQ(q->values.at("hide"), JsonValue(false));
}

struct MessageCase {
  std::string json;
  std::string message;
};

TEST(BackendQueryTest, TextAccessorsDescribeWhatTheyFound) {
  // A scalar is named with its value (number 5), a container just by its kind (object), and a
  // missing key has a message of its own.
  const std::vector<MessageCase> cases = {
      {R"({"queryText":5})", R"("queryText" must be a string, found number 5)"},
      {R"({"queryText":null})", R"("queryText" must be a string, found null)"},
      {R"({"queryText":{"q":1}})", R"("queryText" must be a string, found object)"},
      {"{}", R"("queryText" is missing)"},
  };
  for (const MessageCase& c : cases) {
    Result<BackendQuery> q = NewTypedQuery(Query(c.json));
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->QueryText().error().message(), c.message) << c.json;
  }
  Result<BackendQuery> q = NewTypedQuery(Query(R"({"pragma":true})"));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->QueryPragma().error().message(), R"("pragma" must be a string, found boolean true)");
}

struct FormatCase {
  std::string json;
  std::optional<QueryFormat> format;  // nullopt: Format fails with `message`
  std::string message;
};

TEST(BackendQueryTest, FormatNamesTheShapeOfTheAnswer) {
  // Names must match exactly: neither "Logs" nor "timeseries" is accepted. Null and the empty text
  // give the table, while a list fails even when it holds an accepted name.
  const std::vector<FormatCase> cases = {
      {R"({"queryText":"q"})", QueryFormat::kTable, ""},
      {R"({"format":null})", QueryFormat::kTable, ""},
      {R"({"format":""})", QueryFormat::kTable, ""},
      {R"({"format":"table"})", QueryFormat::kTable, ""},
      {R"({"format":"logs"})", QueryFormat::kLogs, ""},
      {R"({"format":"time_series"})", QueryFormat::kTimeSeries, ""},
      {R"({"format":"Logs"})", std::nullopt,
       R"(unsupported format "Logs": the accepted formats are "table", "logs" and "time_series")"},
      {R"({"format":"timeseries"})", std::nullopt,
       R"(unsupported format "timeseries": the accepted formats are "table", "logs" and "time_series")"},
      {R"({"format":2})", std::nullopt,
       R"(unsupported format number 2: the accepted formats are "table", "logs" and "time_series")"},
      {R"({"format":["logs"]})", std::nullopt,
       R"(unsupported format array: the accepted formats are "table", "logs" and "time_series")"},
  };
  for (const FormatCase& c : cases) {
    Result<BackendQuery> q = NewTypedQuery(Query(c.json));
    ASSERT_TRUE(q.ok()) << c.json;
    Result<QueryFormat> format = q->Format();
    // Stops the test on a mismatch, so that below a format that was read always has an expected
    // one to compare with.
    ASSERT_EQ(format.ok(), c.format.has_value()) << c.json;
    if (format.ok()) {
      EXPECT_EQ(*format, *c.format) << c.json;
    } else {
      EXPECT_EQ(format.error().message(), c.message) << c.json;
    }
  }
}

TEST(NewTypedQueryTest, DocumentsThatAreNotObjectsFail) {
  // A document that breaks off is told apart from one with a wrong character. Offsets count from
  // 0: the brace, the quoted key of 11 characters and the colon fill 0 to 12, so the single quote
  // stands at 13.
  const std::vector<MessageCase> cases = {
      {"[1]", "the document must be an object, found array"},
      {"42", "the document must be an object, found number 42"},
      {R"("queryText")", R"(the document must be an object, found string "queryText")"},
      {"", "unexpected end of JSON input"},
      {R"({"queryText":"q")", "unexpected end of JSON input"},
      {R"({"queryText":'q'})", R"(invalid character '\'' looking for beginning of value at offset 13)"},
  };
  for (const MessageCase& c : cases) {
    Result<BackendQuery> q = NewTypedQuery(Query(c.json));
    ASSERT_FALSE(q.ok()) << c.json;
    EXPECT_EQ(q.error().message(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace quarnix
