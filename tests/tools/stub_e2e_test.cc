// quarn-stub as a process: the token check, column selection, limits, the
// time window on eventdate, the error answers, gzip and HTTPS.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "tests/tools/e2e_support.h"

namespace quarnix::e2e {
namespace {

// The fixture starts its stub with this token and Post sends it by default. The token test also
// tries it with the last character missing, so the two strings have to change together.
constexpr char kToken[] = "stub-e2e-token";

// Wall-clock time, not a steady clock, because the search window is expressed in milliseconds
// since the Unix epoch.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds one search request. The query goes through AppendJsonString, so quotes and backslashes in
// it cannot break the document, while the bounds are written as bare numbers. SearchBody(0, 5,
// "from x") gives {"from":0,"to":5,"timeUnit":"MILLISECONDS","query":"from
// x","mode":{"type":"json/compact"}}.
std::string SearchBody(int64_t from, int64_t to, const std::string& query) {
  std::string body = StrCat("{\"from\":", from, ",\"to\":", to, ",\"timeUnit\":\"MILLISECONDS\",\"query\":");
  AppendJsonString(body, query);
  body += ",\"mode\":{\"type\":\"json/compact\"}}";
  return body;
}

// Each test gets a fresh fixture object, and so a stub process of its own; nothing a test sends
// can affect the next one.
class StubE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    stub_ = RunningStub::Start({"--token", kToken});
    // A fatal failure in SetUp makes gtest skip the test body, which is why Post can use stub_
    // without a null check.
    ASSERT_NE(stub_, nullptr);
  }

  httplib::Result Post(const std::string& path, const std::string& body, const std::string& token = kToken) {
    httplib::Client client("127.0.0.1", stub_->port());
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    httplib::Headers headers;
    // An empty token sends no Authorization header at all, which is how the tests reach the
    // "missing" case as opposed to a wrong token.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client.Post(path.c_str(), headers, body, "application/json");
  }

  // The rows of a 200 answer; fails the test otherwise.
  JsonArray Rows(const httplib::Result& res, std::vector<std::string>* names = nullptr) {
    // ASSERT_* macros need a function returning void, so each check here records its failure with
    // EXPECT and then leaves by hand with no rows.
    EXPECT_TRUE(res) << "no answer";
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    Result<JsonValue> doc = ParseJson(res->body);
    EXPECT_TRUE(doc.ok()) << res->body.substr(0, 200);
    if (!doc.ok() || !doc->IsObject()) return {};
    // The answer has the shape {"object":{"metadata":[{"name":...}],"d":[[...],...]}}: column
    // names once, then every row as an array of values in that same order.
    const JsonObject& object = *doc->AsObject()->at("object").AsObject();
    if (names) {
      for (const JsonValue& m : *object.at("metadata").AsArray())
        names->push_back(*m.AsObject()->at("name").AsString());
    }
    // The array is returned by value, so the rows stay usable after the parsed document goes out
    // of scope.
    return *object.at("d").AsArray();
  }

  std::unique_ptr<RunningStub> stub_;
};

TEST_F(StubE2eTest, ChecksTheBearerToken) {
  const std::string body = SearchBody(0, NowMs(), "from siem.tollmark.web.activity limit 1");
  // No header, an unrelated token, and the right token cut one character short, which a comparison
  // of prefixes alone would let through.
  for (const std::string token : {"", "wrong", "stub-e2e-toke"}) {
    auto res = Post("/api/v1/query", body, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << token;
    EXPECT_EQ(res->body, "unauthorized: missing or invalid bearer token");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  // The same body succeeds with the right token, so the refusals above were due to the token and
  // not to the query.
  EXPECT_EQ(Rows(Post("/api/v1/query", body)).size(), 1u);
}

TEST_F(StubE2eTest, SelectsColumnsAndAppliesTheLimitUnderAnyPrefix) {
  const int64_t now = NowMs();
  for (const std::string path : {"/query", "/api/v1/query", "/a/b/c/query"}) {
    std::vector<std::string> names;
    // The window is 86,400,000 ms, or 24 hours. The query spells the column "Status" and the
    // answer names it "status": matching ignores case and the reply uses the schema's spelling.
    JsonArray rows = Rows(Post(path, SearchBody(now - 86'400'000, now,
                                                "from siem.tollmark.web.activity select eventdate, Status limit 5")),
                          &names);
    EXPECT_EQ(names, (std::vector<std::string>{"eventdate", "status"})) << path;
    ASSERT_EQ(rows.size(), 5u) << path;
    for (const JsonValue& row : rows) {
      // Fatal on purpose: the two lines below index the row and must not run on a shorter one.
      ASSERT_EQ(row.AsArray()->size(), 2u);
      EXPECT_TRUE((*row.AsArray())[0].IsNumber());
      EXPECT_TRUE((*row.AsArray())[1].IsNumber());
    }
  }
  std::vector<std::string> all;
  // Without a select clause the answer carries all columns in schema order, and without a limit it
  // carries every event in the window.
  JsonArray rows = Rows(Post("/query", SearchBody(0, now, "from siem.tollmark.web.activity")), &all);
  EXPECT_EQ(all, (std::vector<std::string>{"eventdate", "host", "clientIp", "method", "path", "status", "bytes",
                                           "latency", "cached", "userAgent"}));
  EXPECT_GE(rows.size(), 2000u) << "the sample data holds a few thousand events";
}

TEST_F(StubE2eTest, HonoursTheTimeWindowOnEventdate) {
  const int64_t now = NowMs();
  // One hour before now, in milliseconds.
  const int64_t from = now - 3'600'000;
  JsonArray last_hour = Rows(Post("/query", SearchBody(from, now, "from siem.tollmark.web.activity select eventdate")));
  JsonArray whole_day =
      Rows(Post("/query", SearchBody(now - 86'400'000, now, "from siem.tollmark.web.activity select eventdate")));
  EXPECT_GT(last_hour.size(), 0u) << "the sample data covers the last 24 hours";
  // Strictly fewer rows than the whole day shows that the lower bound really filters; an ignored
  // "from" would make both counts equal.
  EXPECT_LT(last_hour.size(), whole_day.size());
  // Zero lies below any current epoch time, so the first row passes the order check. Later rows
  // may share a timestamp, since the check accepts equal values.
  double previous = 0;
  for (const JsonValue& row : last_hour) {
    double t = *(*row.AsArray())[0].AsNumber();
    EXPECT_GE(t, static_cast<double>(from));
    EXPECT_LE(t, static_cast<double>(now));
    EXPECT_GE(t, previous) << "rows come oldest first";
    previous = t;
  }
  // A window starting a minute from now, and below one that ended two days ago, miss the data on
  // either side. Both must still be a 200 with no rows, not an error.
  EXPECT_EQ(Rows(Post("/query", SearchBody(now + 60'000, now + 120'000, "from siem.tollmark.web.activity"))).size(),
            0u);
  EXPECT_EQ(Rows(Post("/query", SearchBody(0, now - 2 * 86'400'000, "from siem.tollmark.web.activity"))).size(), 0u);
}

TEST_F(StubE2eTest, AnswersErrorsWithTextBodiesAndKeepsServing) {
  const int64_t now = NowMs();
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string text;
  };
  // Positions count from zero: "from " is 5 characters, the table name 26 and " select " 8, so
  // "nope" starts at 39. The binary body passes its length explicitly because it contains a NUL
  // byte, at which a plain literal would end. The long run of brackets tries extreme nesting, and
  // 1e400 is a number beyond the range of a double.
  const Case cases[] = {
      {"/query", SearchBody(0, now, "from siem.tollmark.web.activity select nope"), 400,
       "query error: unknown column \"nope\" at position 39"},
      {"/query", SearchBody(0, now, "show me the logs"), 400,
       "query error: expected \"from\" at position 0, found \"show\""},
      {"/query", "{\"query\":", 400, "bad request: request body is not JSON"},
      {"/query", std::string("\xff\xfe\x00\x01", 4), 400, "bad request: request body is not JSON"},
      {"/query", std::string(100000, '['), 400, "bad request: request body is not JSON"},
      {"/query", "{\"from\":1e400,\"query\":\"from x\"}", 400, "bad request: request body is not JSON"},
      {"/elsewhere", SearchBody(0, now, "from siem.tollmark.web.activity"), 404, "not found"},
  };
  for (const Case& c : cases) {
    auto res = Post(c.path, c.body);
    ASSERT_TRUE(res) << c.text;
    EXPECT_EQ(res->status, c.status) << c.text;
    // Only the start of the body is compared, so the stub may append details such as the parser's
    // own message.
    EXPECT_EQ(res->body.substr(0, c.text.size()), c.text);
  }
  httplib::Client client("127.0.0.1", stub_->port());
  client.set_read_timeout(30);
  // This request carries no token and still gets 405, so the method is judged before the token is.
  auto get = client.Get("/api/v1/query");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->get_header_value("Allow"), "POST");
  // The fixture's one process answers a normal query after all the malformed ones, which shows
  // that none of them brought it down.
  EXPECT_EQ(Rows(Post("/query", SearchBody(0, now, "from siem.tollmark.web.activity limit 2"))).size(), 2u);
}

TEST(StubOptionsE2eTest, CompressesOnlyWhenAskedAndAllowed) {
  // Compression needs both the stub's --gzip and the request's Accept-Encoding. The two rounds and
  // the two requests in each cover all four combinations, and only one of them may be compressed.
  for (bool gzip : {false, true}) {
    std::vector<std::string> args = {"--token", kToken};
    if (gzip) args.push_back("--gzip");
    auto stub = RunningStub::Start(args);
    ASSERT_NE(stub, nullptr);
    httplib::Client client("127.0.0.1", stub->port());
    client.set_read_timeout(30);
    // The client leaves the body as it arrives; the test looks at the headers alone.
    client.set_decompress(false);
    const std::string body = SearchBody(0, NowMs(), "from siem.tollmark.web.activity");
    auto res = client.Post("/query", {{"Authorization", std::string("Bearer ") + kToken}, {"Accept-Encoding", "gzip"}},
                           body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // An absent header reads as an empty string, so "" here means that no Content-Encoding was
    // sent.
    EXPECT_EQ(res->get_header_value("Content-Encoding"), gzip ? "gzip" : "") << gzip;
    auto plain = client.Post("/query", {{"Authorization", std::string("Bearer ") + kToken}}, body, "application/json");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->get_header_value("Content-Encoding"), "") << "not allowed by the request";
  }
}

TEST(StubOptionsE2eTest, ServesHttpsWithTheGivenCertificate) {
  const std::string dir = MakeTempDir("tls");
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  // -nodes leaves the key without a passphrase, so the stub can load it unattended. The client
  // connects to an IP address, and verification matches that against the subjectAltName entry. The
  // shell is needed for the redirection at the end.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  Finished made = RunToEnd({"/bin/sh", "-c", command}, TestEnvironment(), std::chrono::seconds(60));
  ASSERT_EQ(made.exit_status, 0) << made.err;

  auto stub = RunningStub::Start({"--token", kToken, "--tls-cert", cert, "--tls-key", key});
  ASSERT_NE(stub, nullptr);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // port follows.
  EXPECT_EQ(stub->url().rfind("https://127.0.0.1:", 0), 0u) << stub->url();
  httplib::SSLClient client("127.0.0.1", stub->port());
  // The certificate is self-signed and therefore acts as its own authority: trusting this one file
  // is enough for full verification.
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(30);
  auto res = client.Post("/query", {{"Authorization", std::string("Bearer ") + kToken}},
                         SearchBody(0, NowMs(), "from siem.tollmark.web.activity limit 1"), "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);

  // The key exists and only the certificate is missing. That is a failure at startup with status
  // 1, unlike the status 2 for a missing token in the next test.
  Finished bad = RunToEnd({StubPath(), "--token", kToken, "--tls-cert", dir + "/missing.pem", "--tls-key", key},
                          TestEnvironment(), std::chrono::seconds(30));
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_NE(bad.err.find("cannot use the TLS certificate"), std::string::npos) << bad.err;
}

TEST(StubOptionsE2eTest, RefusesToStartWithoutAToken) {
  // Depends on TestEnvironment() not supplying QUARN_TOKEN by itself; the second half of the test
  // adds it explicitly.
  Finished run = RunToEnd({StubPath()}, TestEnvironment(), std::chrono::seconds(30));
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_NE(run.err.find("quarn-stub: a token is required: --token or QUARN_TOKEN"), std::string::npos) << run.err;
  // The token may come from the environment instead.
  auto stub = RunningStub::Start({}, TestEnvironment({"QUARN_TOKEN=from-env"}));
  ASSERT_NE(stub, nullptr);
}

}  // namespace
}  // namespace quarnix::e2e
