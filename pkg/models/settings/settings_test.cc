/*
 * Tests loading, secret handling and the JSON form of the plugin settings. Most loader tests walk
 * a table: Instance wraps each document, LoadPluginSettings reads it, and the fields or the error
 * are compared, with the document printed on failure to show which row broke. The secrets and
 * ToJson are also tested directly, without a document.
 */
#include "pkg/models/settings/settings.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quarnix {
namespace {

// Fills only the two members that the loader reads; the others keep their defaults.
InstanceSettings Instance(std::string jsonData, StringMap secure = {}) {
  InstanceSettings s;
  s.jsonData = std::move(jsonData);
  s.decryptedSecureJsonData = std::move(secure);
  return s;
}

struct LoadCase {
  std::string json;
  std::string endpoint;
  std::string pragma;
  int64_t maxConcurrency;
  int64_t timeoutSeconds;
};

TEST(LoadPluginSettingsTest, ReadsTheFourKeysIgnoringLetterCase) {
  const std::vector<LoadCase> cases = {
      {R"({"endpoint":"https://quarn.example/api/","pragma":"dash","maxConcurrency":4,"timeoutSeconds":30})",
       "https://quarn.example/api/", "dash", 4, 30},
      {R"({"Endpoint":"a"})", "a", "", 0, 0},
      {R"({"ENDPOINT":"a","PRAGMA":"p","MAXCONCURRENCY":2,"timeoutseconds":5})", "a", "p", 2, 5},
      {"{}", "", "", 0, 0},
      {"null", "", "", 0, 0},
      {R"({"endpoint":null,"pragma":null,"maxConcurrency":null,"timeoutSeconds":null})", "", "", 0, 0},
      {R"({"endpoint":"a","Endpoint":"b"})", "b", "", 0, 0},
      {R"({"unknown":[1,{"x":true}],"maxConcurrency":-1,"timeoutSeconds":30.0})", "", "", -1, 30},
      {R"({"timeoutSeconds":9223372036854775807})", "", "", 0, std::numeric_limits<int64_t>::max()},
      {" \n{\"pragma\":\"\\u00e9\"}\n", "", "\xC3\xA9", 0, 0},
  };
  for (const LoadCase& c : cases) {
    Result<PluginSettings> r = LoadPluginSettings(Instance(c.json));
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
    EXPECT_EQ(r->Endpoint, c.endpoint) << c.json;
    EXPECT_EQ(r->Pragma, c.pragma) << c.json;
    EXPECT_EQ(r->MaxConcurrency, c.maxConcurrency) << c.json;
    EXPECT_EQ(r->TimeoutSeconds, c.timeoutSeconds) << c.json;
  }
}

TEST(LoadPluginSettingsTest, ReadsTheLogColumnsLikeTheOtherTexts) {
  struct LogCase {
    std::string json;
    std::string time, message, level;
  };
  const std::vector<LogCase> cases = {
      {"{}", "", "", ""},
      {R"({"logTimeField":"ts","logMessageField":"msg","logLevelField":"lvl"})", "ts", "msg", "lvl"},
      {R"({"LOGTIMEFIELD":"ts","logmessagefield":null,"logLevelField":""})", "ts", "", ""},
  };
  for (const LogCase& c : cases) {
    Result<PluginSettings> r = LoadPluginSettings(Instance(c.json));
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
    EXPECT_EQ(r->LogTimeField, c.time) << c.json;
    EXPECT_EQ(r->LogMessageField, c.message) << c.json;
    EXPECT_EQ(r->LogLevelField, c.level) << c.json;
  }
  // A number is not converted to text; the whole load fails, and the message names the key and the
  // value found.
  Result<PluginSettings> wrong = LoadPluginSettings(Instance(R"({"logLevelField":1})"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            R"(could not unmarshal PluginSettings json: "logLevelField" must be a string, found number 1)");
}

TEST(LoadPluginSettingsTest, SetsTheTokenFromTheSecureValues) {
  Result<PluginSettings> r = LoadPluginSettings(Instance(R"({"endpoint":"e"})", {{"token", "s3cret"}, {"other", "x"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Secrets.Token, "s3cret");

  // Document keys ignore letter case but secure keys do not, so "Token" leaves the token empty
  // without making the load fail.
  Result<PluginSettings> none = LoadPluginSettings(Instance("{}", {{"Token", "wrong case"}}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Secrets.Token, "");
}

struct FaultCase {
  std::string json;
  std::string reason;  // the reader's message, wrapped
};

TEST(LoadPluginSettingsTest, MalformedDocumentsFailWithTheReadersMessage) {
  const std::vector<FaultCase> cases = {
      {"", "unexpected end of JSON input"},
      {R"({"endpoint":"a")", "unexpected end of JSON input"},
      {R"({"maxConcurrency":"4"})", R"("maxConcurrency" must be an int64, found string "4")"},
      {R"({"timeoutSeconds":1.5})", R"("timeoutSeconds" must be an int64, found number 1.5 (has a fraction))"},
      {R"({"timeoutSeconds":9223372036854775808})",
       R"("timeoutSeconds" must be an int64, found number 9223372036854775808 (out of range))"},
      {R"({"endpoint":5})", R"("endpoint" must be a string, found number 5)"},
      {R"({"Pragma":true})", R"("Pragma" must be a string, found boolean true)"},
      {"[]", "the document must be an object, found array"},
      {R"("endpoint")", R"(the document must be an object, found string "endpoint")"},
      {"{endpoint:1}", "invalid character 'e' looking for beginning of object key string at offset 1"},
  };
  for (const FaultCase& c : cases) {
    // Each row also passes a valid token, which shows that good secure values do not rescue a bad
    // document.
    Result<PluginSettings> r = LoadPluginSettings(Instance(c.json, {{"token", "t"}}));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message(), "could not unmarshal PluginSettings json: " + c.reason) << c.json;
    // The reader's error must survive as the cause, so that callers can get its message without
    // the prefix.
    ASSERT_NE(r.error().cause(), nullptr) << c.json;
    EXPECT_EQ(r.error().cause()->message(), c.reason) << c.json;
  }
}

TEST(LoadSecretPluginSettingsTest, MissingKeyOrMapGivesAnEmptyToken) {
  const StringMap with_token = {{"token", "abc"}};
  // A map that holds other keys is treated like no map at all.
  const StringMap without = {{"password", "abc"}};
  EXPECT_EQ(loadSecretPluginSettings(&with_token).Token, "abc");
  EXPECT_EQ(loadSecretPluginSettings(&without).Token, "");
  EXPECT_EQ(loadSecretPluginSettings(nullptr).Token, "");
}

TEST(PluginSettingsTest, JsonFormHasTheFourKeysInOrderAndNeverTheToken) {
  PluginSettings s;
  // The four main keys are written even when empty or zero, unlike the log columns.
  EXPECT_EQ(s.ToJson(), R"({"endpoint":"","pragma":"","maxConcurrency":0,"timeoutSeconds":0})");

  s.Endpoint = "https://h/p?a=1&b=<2>";
  s.Pragma = "dash";
  s.MaxConcurrency = 4;
  s.TimeoutSeconds = -30;
  s.Secrets.Token = "s3cret-token";
  const std::string json = s.ToJson();
  EXPECT_EQ(
      json,
      R"({"endpoint":"https://h/p?a=1\u0026b=\u003c2\u003e","pragma":"dash","maxConcurrency":4,"timeoutSeconds":-30})");
  // Looks for both the secret's value and a key name, so neither may slip into the logged form.
  EXPECT_EQ(json.find("s3cret"), std::string::npos);
  EXPECT_EQ(json.find("token"), std::string::npos);

  // The log columns follow where they are set.
  PluginSettings logs;
  // Only the middle one of the three columns is set, which shows that each is left out on its own.
  logs.LogMessageField = "msg";
  EXPECT_EQ(logs.ToJson(),
            R"({"endpoint":"","pragma":"","maxConcurrency":0,"timeoutSeconds":0,"logMessageField":"msg"})");
}

}  // namespace
}  // namespace quarnix
