#include "pkg/plugin/pragma/pragma.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnix {
namespace {

struct StringCase {
  Pragma pragma;
  std::string text;
};

TEST(PragmaTest, StringJoinsTheCommentsInOrder) {
  const std::vector<StringCase> cases = {
      {{"dash", "grafanaPlugin", "1.2.3", ""},
       R"(pragma comment.application="grafanaPlugin 1.2.3" pragma comment.component="dash")"},
      {{"", "grafanaPlugin", "1.2.3", ""},
       R"(pragma comment.application="grafanaPlugin 1.2.3" pragma comment.component="")"},
      {{"dash", "grafanaPlugin", "", ""},
       R"(pragma comment.application="grafanaPlugin " pragma comment.component="dash")"},
      {{"dash", "grafanaPlugin", "1.2.3", "ann@example.com"},
       R"(pragma comment.application="grafanaPlugin 1.2.3" pragma comment.component="dash" pragma comment.user="ann@example.com")"},
      // Values go in unchanged.
      {{" a\"b ", "grafanaPlugin", "v\n", "x\\y"},
       "pragma comment.application=\"grafanaPlugin v\n\" pragma comment.component=\" a\"b \" "
       "pragma comment.user=\"x\\y\""},
  };
  for (const StringCase& c : cases) EXPECT_EQ(c.pragma.String(), c.text);
}

struct ComponentCase {
  std::string query_json;
  std::string ds_pragma;
  std::string component;
};

TEST(GetQueryPragmaTest, QueryPragmaWinsWhenNotEmpty) {
  const std::vector<ComponentCase> cases = {
      {R"({"queryText":"q"})", "dash", "dash"},
      {R"({"queryText":"q","pragma":"mine"})", "dash", "mine"},
      {R"({"queryText":"q","pragma":""})", "dash", "dash"},
      {R"({"queryText":"q","pragma":""})", "", ""},
      {R"({"queryText":"q"})", "", ""},
      {R"({"queryText":"q","Pragma":"other key"})", "dash", "dash"},
  };
  for (const ComponentCase& c : cases) {
    HostQuery hq;
    hq.json = c.query_json;
    Result<BackendQuery> q = NewTypedQuery(hq);
    ASSERT_TRUE(q.ok()) << c.query_json;
    Result<std::string> component = getQueryPragma(*q, c.ds_pragma);
    ASSERT_TRUE(component.ok()) << c.query_json;
    EXPECT_EQ(*component, c.component) << c.query_json;
  }
}

TEST(GetQueryPragmaTest, PragmaThatIsNotTextFails) {
  for (const char* json : {R"({"pragma":1})", R"({"pragma":null})", R"({"pragma":["a"]})"}) {
    HostQuery hq;
    hq.json = json;
    Result<BackendQuery> q = NewTypedQuery(hq);
    // Decoding succeeds even here, because a member's type is looked at when it is read and not
    // before.
    ASSERT_TRUE(q.ok()) << json;
    Result<std::string> component = getQueryPragma(*q, "dash");
    ASSERT_FALSE(component.ok()) << json;
    // A search backwards from position 0 can match just at the start, so this pins the beginning
    // of the message and leaves open how the found value is described.
    EXPECT_EQ(component.error().message().rfind("\"pragma\" must be a string, found ", 0), 0u)
        << component.error().message();
  }
}

}  // namespace
}  // namespace quarnix
