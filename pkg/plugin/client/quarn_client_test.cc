/*
 * Runs a QuarnClient against local StandInServer instances whose handlers decide the reply, then
 * checks both what the client returned and what the server recorded. The tests go from the encoded
 * body and the endpoint to the bytes on the wire, the handling of answers, connection reuse,
 * timeouts, redirects, TLS and proxies. Request and connection counts serve as proof that
 * something was not sent, not repeated or not reopened. Handlers capture locals by reference, so
 * those locals are declared before their server. The proxy tests change variables of the whole
 * process and clear them again when they end.
 */
#include "pkg/plugin/client/quarn_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/strings.h"
#include "diagnostics/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/plugin/client/proxy_config.h"
#include "pkg/plugin/client/testing/stand_in_server.h"
#include "pkg/plugin/client/testing/test_certificates.h"

namespace quarnix {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One column named "host" and two rows; the decoding test counts exactly these.
constexpr std::string_view kAnswer =
    R"({"object":{"metadata":[{"type":"str","name":"host","index":0}],"d":[["web-1"],["web-2"]]}})";

std::unique_ptr<QuarnClient> MustClient(const std::string& base, std::string_view token = "tok",
                                        int64_t timeoutSeconds = 10) {
  Result<std::unique_ptr<QuarnClient>> client = NewQuarnClient(base, token, "dash", timeoutSeconds);
  EXPECT_TRUE(client.ok());
  return std::move(*client);
}

SearchRequest Search(std::string_view text = "from t select a") { return NewSearchRequest(1000, 3000, text, ""); }

std::string Gzip(std::string_view text) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer in place of its
  // own, as "Content-Encoding: gzip" requires.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // compressBound reckons with the shorter zlib wrapper. The 64 extra bytes cover the larger gzip
  // one, so that a single deflate call with Z_FINISH can complete.
  std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts off the unused zero bytes, which would otherwise be sent as part of the body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Runs `fn` and fails the test if it takes longer than `limit`.
template <typename Fn>
auto WithinLimit(std::chrono::seconds limit, Fn fn) {
  // The steady clock does not jump when the system time is set. The limit is checked after `fn`
  // has returned; `fn` is not interrupted.
  const auto start = std::chrono::steady_clock::now();
  auto result = fn();
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
  return result;
}

// ---- The search body and endpoint ------------------------------------------

TEST(SearchRequestTest, EncodesCompactJsonInMemberOrder) {
  SearchRequest request = NewSearchRequest(1700000000000, 1700000002000, "from t select a", "pragma x=\"1\"");
  EXPECT_EQ(EncodeSearchRequest(request),
            R"({"from":1700000000000,"to":1700000002000,"timeUnit":"MILLISECONDS",)"
            R"("query":"from t select a pragma x=\"1\"","mode":{"type":"json/compact"}})");
}

TEST(SearchRequestTest, EmptyPragmaLeavesOneTrailingBlank) {
  // A negative start also shows that the sign is written and that the window is not checked or
  // clamped.
  SearchRequest request = NewSearchRequest(-5, 0, "q", "");
  EXPECT_EQ(request.Query, "q ");
  EXPECT_EQ(EncodeSearchRequest(request),
            R"({"from":-5,"to":0,"timeUnit":"MILLISECONDS","query":"q ","mode":{"type":"json/compact"}})");
}

TEST(SearchRequestTest, EscapesHtmlCharactersAndLineSeparators) {
  SearchRequest request = NewSearchRequest(0, 0, "a<b>&c\u2028\u2029\\\n\x01", "");
  EXPECT_THAT(EncodeSearchRequest(request), HasSubstr(R"("query":"a\u003cb\u003e\u0026c\u2028\u2029\\\n\u0001 ")"));
}

TEST(SearchEndpointTest, AppendsQueryAfterOneSlash) {
  // The last row shows that the base is treated as plain text: "/query" goes to the very end, even
  // behind a query string.
  const std::pair<const char*, const char*> cases[] = {
      {"https://svc.example/api", "https://svc.example/api/query"},
      {"https://svc.example/api/", "https://svc.example/api/query"},
      {"https://svc.example", "https://svc.example/query"},
      {"", "/query"},
      {"https://svc.example/a?x=1", "https://svc.example/a?x=1/query"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(searchEndpoint(base), want) << base;
}

TEST(NewQuarnClientTest, KeepsSettingsAndEndpoint) {
  auto client = MustClient("https://svc.example/api");
  EXPECT_EQ(client->baseUrl(), "https://svc.example/api");
  EXPECT_EQ(client->searchEndpoint(), "https://svc.example/api/query");
  EXPECT_EQ(client->dsQueryPragma(), "dash");
}

// ---- The request on the wire ------------------------------------------------

TEST(QuarnClientWireTest, SendsExactlyTheExpectedRequest) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, kAnswer); });
  auto client = MustClient(server.Url() + "/api", "s3cr3t");
  // Set up before the search, so that its "sending query" record is caught.
  LogCapture capture;
  SearchRequest search = Search();
  Result<QueryResponse> response = client->SearchRequest(search);
  ASSERT_TRUE(response.ok()) << response.error().message();

  ASSERT_EQ(server.RequestCount(), 1u);
  const RecordedRequest req = server.Requests()[0];
  const std::string body = EncodeSearchRequest(search);
  // Compares the whole head byte for byte, so the order and spelling of the headers count and an
  // additional one, such as libcurl's usual Accept, would fail the test. The version comes from
  // the linked library, so a libcurl update needs no change here.
  EXPECT_EQ(req.raw, StrCat("POST /api/query HTTP/1.1\r\n", "Host: 127.0.0.1:", server.port(), "\r\n",
                            "User-Agent: libcurl/", curl_version_info(CURLVERSION_NOW)->version, "\r\n",
                            "Content-Length: ", body.size(), "\r\n", "Authorization: Bearer s3cr3t\r\n",
                            "Content-Type: application/json\r\n", "Accept-Encoding: gzip\r\n", "\r\n"));
  EXPECT_EQ(req.body, body);

  auto sending = capture.FindAll("sending query");
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0].level(), "debug");
  // The log carries the encoded body only; the token travels in a header and is not part of this
  // field.
  EXPECT_EQ(sending[0].String("query"), body);
}

TEST(QuarnClientWireTest, EmptyTokenSendsBearerAndOneBlank) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  auto client = MustClient(server.Url(), "");
  ASSERT_TRUE(client->SearchRequest(Search()).ok());
  const RecordedRequest req = server.Requests()[0];
  // The line breaks on both sides pin the value down: one blank after "Bearer" and nothing behind
  // it.
  EXPECT_THAT(req.raw, HasSubstr("\r\nAuthorization: Bearer \r\n"));
}

TEST(QuarnClientWireTest, LargeBodyIsSentWithLengthAndNoExpect) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  auto client = MustClient(server.Url());
  // 3 << 20 is 3145728 bytes, a size at which libcurl left to itself would announce the POST with
  // "Expect: 100-continue" and wait for the server's consent.
  const std::string text(3 << 20, 'x');
  ASSERT_TRUE(client->SearchRequest(Search(text)).ok());
  const RecordedRequest req = server.Requests()[0];
  EXPECT_FALSE(req.HasHeader("Expect"));
  EXPECT_FALSE(req.HasHeader("Transfer-Encoding"));
  EXPECT_EQ(req.Header("Content-Length"), StrCat(req.body.size()));
  EXPECT_EQ(req.body, EncodeSearchRequest(Search(text)));
}

TEST(QuarnClientWireTest, EachRequestOnAReusedConnectionHasItsOwnHeaders) {
  StandInServer server([](const RecordedRequest& req) {
    if (req.method == "POST" && req.body.find("redirect") != std::string::npos) {
      return Reply::Http(303, "", "Location: /other\r\n");
    }
    return Reply::Http(200, "{}");
  });
  auto client = MustClient(server.Url());
  // Four searches make five requests: 0 and 1 are the first two POSTs, 2 is the POST answered with
  // 303, 3 the GET that follows it, and 4 the POST for "b".
  for (std::string_view text : {"a", "a longer query text", "redirect", "b"}) {
    ASSERT_TRUE(client->SearchRequest(Search(text)).ok()) << text;
  }
  EXPECT_EQ(server.Connections(), 1);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::vector<std::string> post = {"Host",          "User-Agent",   "Content-Length",
                                         "Authorization", "Content-Type", "Accept-Encoding"};
  // The texts differ in length, so a Content-Length left over from the request before would show
  // up here.
  for (size_t i : {0, 1, 2, 4}) {
    EXPECT_EQ(requests[i].method, "POST") << i;
    EXPECT_EQ(requests[i].HeaderNames(), post) << i;
    EXPECT_EQ(requests[i].Header("Content-Length"), StrCat(requests[i].body.size())) << i;
  }
  // Comes right after the GET on the same connection: the change of method must not stick, and the
  // body must be back.
  EXPECT_EQ(requests[4].body, EncodeSearchRequest(Search("b")));
  EXPECT_EQ(requests[3].method, "GET");
  // The GET loses Content-Length along with its body and gains Referer, but keeps Content-Type.
  EXPECT_THAT(requests[3].HeaderNames(),
              ElementsAre("Host", "User-Agent", "Authorization", "Content-Type", "Referer", "Accept-Encoding"));
}

TEST(QuarnClientWireTest, TokenWithLineBreakIsRefusedBeforeSending) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  // The line break would end the Authorization header and begin another one. NewQuarnClient still
  // succeeds with such a token; the search refuses it, and the request count of 0 shows that
  // nothing went out.
  auto client = MustClient(server.Url(), "tok\r\nX-Injected: 1");
  Result<QueryResponse> response = client->SearchRequest(Search());
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(),
            StrCat("Post \"", server.Url(), "/query\": invalid header field value for \"Authorization\""));
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(QuarnClientWireTest, UnsupportedEndpointsFailWithTheUrl) {
  // An empty base becomes "/query", which has no scheme, hence the empty quotes in the message. In
  // both rows the client itself is built without an error.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Post \"/query\": unsupported protocol scheme \"\""},
      {"ftp://svc.example", "Post \"ftp://svc.example/query\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& [base, want] : cases) {
    auto client = MustClient(base);
    Result<QueryResponse> response = client->SearchRequest(Search());
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message(), want);
  }
}

// ---- Answers -----------------------------------------------------------------

TEST(QuarnClientAnswerTest, DecodesPlainAndGzipAnswersAlike) {
  const std::string gz = Gzip(kAnswer);
  // The query text reaches the handler inside the JSON body, so the text alone selects the
  // encoding of the reply. Both replies hold the same JSON and have to decode to the same
  // response.
  StandInServer server([&](const RecordedRequest& req) {
    if (req.body.find("gzip") != std::string::npos) {
      return Reply::Http(200, gz, "Content-Encoding: gzip\r\n");
    }
    return Reply::Http(200, kAnswer);
  });
  auto client = MustClient(server.Url());
  for (const char* text : {"plain", "gzip"}) {
    Result<QueryResponse> response = client->SearchRequest(Search(text));
    ASSERT_TRUE(response.ok()) << text << ": " << response.error().message();
    ASSERT_EQ(response->object.Metadata.size(), 1u) << text;
    EXPECT_EQ(response->object.Metadata[0].Name, "host");
    EXPECT_EQ(response->object.D.size(), 2u);
  }
}

TEST(QuarnClientAnswerTest, EmptyObjectGivesEmptyResponse) {
  // Empty lists and a missing "object" member are treated alike: an empty response, not an error.
  for (const char* answer : {R"({"object":{"metadata":[],"d":[]}})", R"({"status":"ok"})"}) {
    StandInServer server([&](const RecordedRequest&) { return Reply::Http(200, answer); });
    // The client is a temporary that is gone after this statement, so the response must stand on
    // its own in the checks below.
    Result<QueryResponse> response = MustClient(server.Url())->SearchRequest(Search());
    ASSERT_TRUE(response.ok()) << answer;
    EXPECT_TRUE(response->object.Metadata.empty());
    EXPECT_TRUE(response->object.D.empty());
  }
}

TEST(QuarnClientAnswerTest, NonOkStatusesAreRequestErrorsAndLogged) {
  // 201 and 204 count as success in HTTP but are errors here, since Search accepts 200 alone. The
  // 204 has no body, so its message ends right after "request error: ".
  struct Case {
    int status;
    const char* body;
  } cases[] = {{401, "invalid token"}, {403, "forbidden <b>"}, {204, ""}, {201, "{}"}, {500, "boom"}};
  for (const Case& c : cases) {
    StandInServer server([&](const RecordedRequest&) { return Reply::Http(c.status, c.body); });
    // A new capture for each case, so that exactly one record can be expected.
    LogCapture capture;
    Result<QueryResponse> response = MustClient(server.Url())->SearchRequest(Search());
    ASSERT_FALSE(response.ok()) << c.status;
    EXPECT_EQ(response.error().message(), StrCat("request error: ", c.body));
    // The service was reached and did answer, so this must not be classed as a network failure.
    EXPECT_FALSE(response.error().Is(ErrorKind::kNetwork));
    auto records = capture.FindAll("request error");
    ASSERT_EQ(records.size(), 1u) << c.status;
    EXPECT_EQ(records[0].level(), "error");
    EXPECT_EQ(records[0].Int("statusCode"), c.status);
    EXPECT_EQ(records[0].String("error"), c.body);
  }
}

TEST(QuarnClientAnswerTest, UndecodableOkAnswersFailWithTheReadersMessage) {
  // In order: not JSON at all, an index given as a string where a number is needed, a row that is
  // a number and not a list, and an empty body.
  const char* answers[] = {
      "<html><body>Bad gateway</body></html>",
      R"({"object":{"metadata":[{"name":"a","index":"0"}]}})",
      R"({"object":{"d":[1]}})",
      "",
  };
  for (const char* answer : answers) {
    StandInServer server([&](const RecordedRequest&) { return Reply::Http(200, answer); });
    Result<QueryResponse> response = MustClient(server.Url())->SearchRequest(Search());
    ASSERT_FALSE(response.ok()) << answer;
    EXPECT_FALSE(response.error().message().empty());
    // The "Post " prefix marks transport failures; a 200 answer that cannot be decoded must be
    // distinguishable from those.
    EXPECT_THAT(response.error().message(), ::testing::Not(StartsWith("Post "))) << answer;
  }
}

// ---- Connections ---------------------------------------------------------------

TEST(QuarnClientConnectionTest, ReusesOneKeepAliveConnection) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, kAnswer); });
  auto client = MustClient(server.Url());
  // The searches run one after another, so the connection is free again each time before the next
  // one asks for it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->SearchRequest(Search()).ok());
  EXPECT_EQ(server.Connections(), 1);
}

TEST(QuarnClientConnectionTest, KeepsAtMostTwoIdleConnections) {
  // The handlers hold their answers back until all four searches have arrived. A connection with
  // an unfinished exchange cannot be reused, so this forces four connections at the same time.
  std::atomic<int> waiting{0};
  std::promise<void> release;
  // Shared, because four handlers wait for the same signal and a plain future allows only one get
  // or share.
  std::shared_future<void> released = release.get_future().share();
  StandInServer server([&](const RecordedRequest&) {
    waiting.fetch_add(1);
    released.wait();
    return Reply::Http(200, "{}");
  });
  auto client = MustClient(server.Url());
  std::vector<std::future<bool>> searches;
  for (int i = 0; i < 4; ++i) {
    searches.push_back(std::async(std::launch::async, [&] { return client->SearchRequest(Search()).ok(); }));
  }
  // Bounds the wait at 20 seconds. The release below follows in either case, so blocked handlers
  // can finish and a missing search shows up as a wrong count and not as a hang.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (waiting.load() < 4 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  release.set_value();
  for (auto& s : searches) EXPECT_TRUE(s.get());
  EXPECT_EQ(server.Connections(), 4);
  // Four connections were open, but just two are kept for reuse once their searches are done.
  EXPECT_EQ(client->transport().IdleHandles(), 2u);

  client->CloseIdleConnections();
  EXPECT_EQ(client->transport().IdleHandles(), 0u);
  client->CloseIdleConnections();  // a second call does no harm
  ASSERT_TRUE(client->SearchRequest(Search()).ok());
  // Nothing idle was left, so this search had to open connection number five after the first four.
  EXPECT_EQ(server.Connections(), 5);
}

TEST(QuarnClientConnectionTest, ServerClosingIdleConnectionIsHarmless) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  auto client = MustClient(server.Url());
  ASSERT_TRUE(client->SearchRequest(Search()).ok());
  server.CloseIdleConnections();
  // Gives the server's close time to arrive, so that the client finds the kept connection dead
  // before it writes to it.
  std::this_thread::sleep_for(50ms);
  Result<QueryResponse> again = client->SearchRequest(Search());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(server.RequestCount(), 2u);
  // The dead connection was replaced by a second one, while the request count of 2 shows that each
  // search was sent once.
  EXPECT_EQ(server.Connections(), 2);
}

// The counterpart of the test above: here the connection breaks after the request was written,
// when the client cannot know whether the service has already acted on it.
TEST(QuarnClientConnectionTest, SearchWrittenOnReusedConnectionIsNotRepeated) {
  // The second request arrives on the kept connection, which the server then
  // drops without an answer: the search fails and is not sent again.
  StandInServer server([](const RecordedRequest& req) {
    if (req.body.find("second") != std::string::npos) return Reply::Close();
    return Reply::Http(200, "{}");
  });
  auto client = MustClient(server.Url());
  ASSERT_TRUE(client->SearchRequest(Search("first")).ok());
  Result<QueryResponse> second = client->SearchRequest(Search("second"));
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), StartsWith(StrCat("Post \"", server.Url(), "/query\": ")));
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST(QuarnClientConnectionTest, RefusedConnectionIsClassified) {
  // The server is started only to obtain a port and is destroyed at the end of the block, so that
  // nothing listens there when the client connects.
  int port;
  {
    StandInServer gone([](const RecordedRequest&) { return Reply::Close(); });
    port = gone.port();
  }
  auto client = MustClient(StrCat("http://127.0.0.1:", port));
  Result<QueryResponse> response = client->SearchRequest(Search());
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), StartsWith(StrCat("Post \"http://127.0.0.1:", port, "/query\": ")));
  EXPECT_TRUE(response.error().IsConnectionRefused());
  EXPECT_TRUE(response.error().Is(ErrorKind::kNetwork));
}

TEST(QuarnClientConnectionTest, OversizedResponseHeadersFail) {
  // libcurl's own limits (300 KiB in all, 100 KiB per line) come before ours.
  std::string many_lines;
  // 320 lines of about 1008 bytes make some 322000 bytes, above the total limit of 307200, while
  // each line stays far below the limit for one line.
  for (int i = 0; i < 320; ++i) many_lines += StrCat("X-H", i, ": ", std::string(1000, 'h'), "\r\n");
  // 150 << 10 is 153600 bytes: too long for one line (102400), yet within the total. So each case
  // runs into a different limit.
  const std::string one_line = StrCat("X-Big: ", std::string(150 << 10, 'h'), "\r\n");
  for (const std::string& headers : {many_lines, one_line}) {
    StandInServer server([&](const RecordedRequest&) { return Reply::Http(200, "{}", headers); });
    Result<QueryResponse> response = MustClient(server.Url())->SearchRequest(Search());
    ASSERT_FALSE(response.ok());
    EXPECT_THAT(response.error().message(), StartsWith(StrCat("Post \"", server.Url(), "/query\": ")));
  }
}

// ---- Timeouts ---------------------------------------------------------------------

TEST(QuarnClientTimeoutTest, HangingServerFailsAfterTheTimeout) {
  StandInServer server([](const RecordedRequest&) { return Reply::Hang(); });
  auto client = MustClient(server.Url(), "tok", 2);
  const auto start = std::chrono::steady_clock::now();
  Result<QueryResponse> response = WithinLimit(30s, [&] { return client->SearchRequest(Search()); });
  // The lower bound shows that the client really waited; 100 ms of slack allow for timer
  // differences. The upper bound of 30 seconds is wide so that a busy machine does not fail the
  // test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  ASSERT_FALSE(response.ok());
  // "awaiting headers" sets this apart from a timeout in the middle of a body, which the next test
  // covers.
  EXPECT_EQ(response.error().message(),
            StrCat("Post \"", server.Url(), "/query\": deadline exceeded while awaiting headers"));
  EXPECT_TRUE(response.error().IsTimeout());
  EXPECT_TRUE(response.error().IsDeadlineExceeded());
}

TEST(QuarnClientTimeoutTest, BodyCutShortByTheTimeout) {
  // Headers promise 100 bytes; 10 arrive, then nothing.
  for (int status : {200, 502}) {
    StandInServer server([&](const RecordedRequest&) {
      return Reply::Raw(StrCat("HTTP/1.1 ", status, " X\r\nContent-Length: 100\r\n\r\n0123456789"));
    });
    // The server keeps the connection open after the partial body.
    auto client = MustClient(server.Url(), "tok", 1);
    Result<QueryResponse> response = WithinLimit(30s, [&] { return client->SearchRequest(Search()); });
    ASSERT_FALSE(response.ok());
    // Search checks the status before it looks for a read error. With 200 the broken body is
    // therefore the error, whereas with 502 the status decides and the timeout is not mentioned.
    if (status == 200) {
      EXPECT_EQ(response.error().message(), "deadline exceeded while reading the body");
      EXPECT_TRUE(response.error().IsTimeout());
    } else {
      // A failed answer keeps whatever bytes arrived.
      EXPECT_EQ(response.error().message(), "request error: 0123456789");
    }
  }
}

TEST(QuarnClientTimeoutTest, ZeroTimeoutMeansNoLimit) {
  StandInServer server([](const RecordedRequest&) {
    // 1.5 seconds lie beyond the limit of 1 second, so the first search fails, while the second,
    // with 0, waits it out.
    std::this_thread::sleep_for(1500ms);
    return Reply::Http(200, "{}");
  });
  EXPECT_FALSE(MustClient(server.Url(), "tok", 1)->SearchRequest(Search()).ok());
  EXPECT_TRUE(MustClient(server.Url(), "tok", 0)->SearchRequest(Search()).ok());
}

// ---- Redirects -----------------------------------------------------------------------

TEST(QuarnClientRedirectTest, SameHost307And308ResendThePostWithToken) {
  for (int status : {307, 308}) {
    StandInServer server([&](const RecordedRequest& req) {
      // Tells the two requests apart by target alone, since method and body are the same in both.
      if (req.target == "/query") return Reply::Http(status, "", "Location: /moved/query\r\n");
      return Reply::Http(200, kAnswer);
    });
    auto client = MustClient(server.Url());
    SearchRequest search = Search();
    Result<QueryResponse> response = client->SearchRequest(search);
    ASSERT_TRUE(response.ok()) << response.error().message();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const RecordedRequest& req : requests) {
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.body, EncodeSearchRequest(search));
      // Checks the list of values, so that a token sent twice would fail as well as a missing one.
      EXPECT_THAT(req.HeaderValues("Authorization"), ElementsAre("Bearer tok"));
    }
    EXPECT_EQ(requests[1].target, "/moved/query");
    // The Referer is the full URL of the request that was redirected, not just its path.
    EXPECT_EQ(requests[1].Header("Referer"), server.Url() + "/query");
    EXPECT_THAT(requests[1].HeaderNames(), ElementsAre("Host", "User-Agent", "Content-Length", "Authorization",
                                                       "Content-Type", "Referer", "Accept-Encoding"));
  }
}

TEST(QuarnClientRedirectTest, SeeOtherBecomesGetWithoutBody) {
  // All three statuses turn the POST into a GET, unlike 307 and 308 above. The token still goes
  // along, because the host stays the same.
  for (int status : {301, 302, 303}) {
    StandInServer server([&](const RecordedRequest& req) {
      if (req.method == "POST") return Reply::Http(status, "", "Location: /other\r\n");
      return Reply::Http(200, "{}");
    });
    ASSERT_TRUE(MustClient(server.Url())->SearchRequest(Search()).ok());
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/other");
    EXPECT_TRUE(requests[1].body.empty());
    EXPECT_FALSE(requests[1].HasHeader("Content-Length"));
    EXPECT_THAT(requests[1].HeaderValues("Authorization"), ElementsAre("Bearer tok"));
  }
}

TEST(QuarnClientRedirectTest, TokenIsNotSentToAnotherHost) {
  // Declared first because the handler of `first` uses its URL, and so it is also destroyed last.
  StandInServer other([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  StandInServer first([&](const RecordedRequest&) {
    return Reply::Http(307, "", StrCat("Location: ", other.Url(), "/elsewhere\r\n"));
  });
  // Same address, different port: a different host for the token.
  ASSERT_TRUE(MustClient(first.Url())->SearchRequest(Search()).ok());
  ASSERT_EQ(other.RequestCount(), 1u);
  RecordedRequest req = other.Requests()[0];
  // Only the token is held back: 307 still repeats the POST, Content-Type included.
  EXPECT_FALSE(req.HasHeader("Authorization"));
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

TEST(QuarnClientRedirectTest, TokenIsNotSentFromLoopbackAddressToLocalhostName) {
  // The Location names the same port under another host name.
  StandInServer real([&](const RecordedRequest& req) {
    if (req.Header("Host").starts_with("127.0.0.1")) {
      return Reply::Http(307, "", StrCat("Location: http://localhost:", req.Header("Host").substr(10), "/q\r\n"));
    }
    return Reply::Http(200, "{}");
  });
  ASSERT_TRUE(MustClient(real.Url())->SearchRequest(Search()).ok());
  auto requests = real.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].HasHeader("Authorization"));
  // Both names lead to the same machine and port, but hosts are compared by name, so the token is
  // dropped.
  EXPECT_FALSE(requests[1].HasHeader("Authorization"));
  EXPECT_EQ(requests[1].Header("Host"), StrCat("localhost:", real.port()));
}

TEST(QuarnClientRedirectTest, ElevenRedirectsFail) {
  // `answered` is the number of the hop that gets a 200. With 10, the chain /query, /r1 ... /r10
  // has ten redirects and 11 requests and succeeds. With 11, /r10 points on to /r11; that would be
  // the eleventh redirect, and it fails.
  for (int answered : {10, 11}) {
    StandInServer server([&](const RecordedRequest& req) {
      // Skips the "/r" in front of the number; for "/query" the rest is "uery", which atoi turns
      // into 0.
      const int n = std::atoi(req.target.c_str() + 2);  // "/r<n>" or "/query"
      if (req.target == "/query" || n < answered) {
        return Reply::Http(302, "", StrCat("Location: /r", req.target == "/query" ? 1 : n + 1, "\r\n"));
      }
      return Reply::Http(200, "{}");
    });
    Result<QueryResponse> response = MustClient(server.Url())->SearchRequest(Search());
    if (answered == 10) {
      EXPECT_TRUE(response.ok()) << response.error().message();
      EXPECT_EQ(server.RequestCount(), 11u);
    } else {
      ASSERT_FALSE(response.ok());
      // The message names the target that was not followed, written as the Location header gave
      // it, without a host.
      EXPECT_EQ(response.error().message(), "Post \"/r11\": stopped after 10 redirects");
    }
  }
}

TEST(QuarnClientRedirectTest, RedirectWithoutLocationIsTheAnswer) {
  // Without a Location there is nowhere to go, so the 302 is handled like any other status that is
  // not 200 and its body becomes the message.
  StandInServer server([](const RecordedRequest&) { return Reply::Http(302, "moved somewhere"); });
  Result<QueryResponse> response = MustClient(server.Url())->SearchRequest(Search());
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "request error: moved somewhere");
}

// ---- TLS ------------------------------------------------------------------------------------

class QuarnClientTlsTest : public ::testing::Test {
 protected:
  // Covers the name and the address, so both URL forms pass the host check. gtest builds a new
  // fixture object for each test, and with it a new identity.
  TlsIdentity identity_ = TlsIdentity::Make({"localhost"}, {"127.0.0.1"});
};

TEST_F(QuarnClientTlsTest, VerifiesTheServerAndSendsSniWithoutAlpn) {
  // Needed for the handshake to succeed: UntrustedAuthorityFails uses the same identity without
  // this and is refused.
  TrustAuthority trust(identity_);
  // 0 sets no upper bound, and TLS 1.3 is agreed on; the second round holds the server to 1.2.
  for (int max_version : {0, TLS1_2_VERSION}) {
    StandInServer server([](const RecordedRequest&) { return Reply::Http(200, kAnswer); }, &identity_, max_version);
    auto client = MustClient(server.Url("localhost"));
    Result<QueryResponse> response = client->SearchRequest(Search());
    ASSERT_TRUE(response.ok()) << response.error().message();
    RecordedRequest req = server.Requests()[0];
    EXPECT_EQ(req.server_name, "localhost");
    // HTTP/2 over TLS is negotiated through ALPN, so without an offer the exchange stays with
    // HTTP/1.1.
    EXPECT_FALSE(req.alpn_offered);
    EXPECT_EQ(req.tls_version, max_version == 0 ? "TLSv1.3" : "TLSv1.2");
    // The address form works too (the certificate names 127.0.0.1).
    EXPECT_TRUE(MustClient(server.Url("127.0.0.1"))->SearchRequest(Search()).ok());
  }
}

TEST_F(QuarnClientTlsTest, UntrustedAuthorityFails) {
  // Bears the same name as the server's certificate, so the refusal can only be due to the
  // authority.
  TlsIdentity stranger = TlsIdentity::Make({"localhost"}, {});
  TrustAuthority trust(stranger);
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, "{}"); }, &identity_);
  Result<QueryResponse> response = MustClient(server.Url("localhost"))->SearchRequest(Search());
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), StartsWith(StrCat("Post \"", server.Url("localhost"), "/query\": ")));
  // The handshake failed before any HTTP was sent, so the token did not leave the client.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(QuarnClientTlsTest, WrongHostNameFails) {
  // The reverse of the test above: this authority is trusted and only the name is wrong,
  // "svc.example" where the URL says "localhost".
  TlsIdentity other_name = TlsIdentity::Make({"svc.example"}, {});
  TrustAuthority trust(other_name);
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, "{}"); }, &other_name);
  Result<QueryResponse> response = MustClient(server.Url("localhost"))->SearchRequest(Search());
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), StartsWith("Post \""));
  EXPECT_EQ(server.RequestCount(), 0u);
}

// ---- Proxies ------------------------------------------------------------------------------------

// Sets proxy variables for one test and makes the process read them again.
class ProxyEnvironmentForTest {
 public:
  // Clears the whole list first, so that settings of the surrounding shell cannot influence a
  // test. The reload has to come last, since the process selector keeps the values it was built
  // from.
  ProxyEnvironmentForTest(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : vars) setenv(name, value.c_str(), 1);
    ProxySelector::ReloadProcessForTesting();
  }
  // Leaves the variables unset and rebuilds the selector, or later tests would still be sent to a
  // proxy that no longer exists.
  ~ProxyEnvironmentForTest() {
    for (const char* name : kNames) unsetenv(name);
    ProxySelector::ReloadProcessForTesting();
  }

 private:
  // REQUEST_METHOD belongs to the list because its mere presence makes a configured HTTP_PROXY an
  // error.
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};
};

TEST(QuarnClientProxyTest, HttpEndpointGoesThroughTheProxy) {
  StandInServer proxy([](const RecordedRequest&) { return Reply::Http(200, kAnswer); });
  ProxyEnvironmentForTest env({{"HTTP_PROXY", proxy.Url()}});
  // Names under .invalid are reserved and do not resolve, so an answer can only have come through
  // the proxy.
  Result<QueryResponse> response = MustClient("http://quarn.invalid:9200/api")->SearchRequest(Search());
  ASSERT_TRUE(response.ok()) << response.error().message();
  ASSERT_EQ(proxy.RequestCount(), 1u);
  RecordedRequest req = proxy.Requests()[0];
  // A proxy gets the full URL as the target, where a direct request sends only the path.
  EXPECT_EQ(req.target, "http://quarn.invalid:9200/api/query");
  EXPECT_EQ(req.Header("Host"), "quarn.invalid:9200");
  EXPECT_THAT(req.HeaderValues("Authorization"), ElementsAre("Bearer tok"));
  EXPECT_FALSE(req.HasHeader("Proxy-Connection"));
}

TEST(QuarnClientProxyTest, HttpsEndpointTunnelsThroughTheProxy) {
  // Refuses the tunnel, so the search ends there; the CONNECT request is all this test needs to
  // see.
  StandInServer proxy([](const RecordedRequest&) { return Reply::Http(403, ""); });
  ProxyEnvironmentForTest env({{"https_proxy", proxy.Url()}});
  Result<QueryResponse> response = MustClient("https://quarn.invalid/api")->SearchRequest(Search());
  ASSERT_FALSE(response.ok());
  ASSERT_EQ(proxy.RequestCount(), 1u);
  RecordedRequest req = proxy.Requests()[0];
  EXPECT_EQ(req.method, "CONNECT");
  // The URL has no port, so the default of https is filled in.
  EXPECT_EQ(req.target, "quarn.invalid:443");
  EXPECT_EQ(req.Header("User-Agent"), StrCat("libcurl/", curl_version_info(CURLVERSION_NOW)->version));
  EXPECT_FALSE(req.HasHeader("Authorization"));  // the token stays inside the tunnel
}

TEST(QuarnClientProxyTest, LoopbackAndNoProxyBypassTheProxy) {
  // A search that went through the proxy would get this 500 and fail, so success already shows
  // that it was bypassed.
  StandInServer proxy([](const RecordedRequest&) { return Reply::Http(500, "proxied"); });
  StandInServer service([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  ProxyEnvironmentForTest env({{"HTTP_PROXY", proxy.Url()}, {"NO_PROXY", "quarn.invalid"}});
  // Once by address and once by name: both forms count as loopback and need no NO_PROXY entry.
  EXPECT_TRUE(MustClient(service.Url())->SearchRequest(Search()).ok());
  EXPECT_TRUE(MustClient(StrCat("http://localhost:", service.port()))->SearchRequest(Search()).ok());
  EXPECT_EQ(proxy.RequestCount(), 0u);
  EXPECT_EQ(service.RequestCount(), 2u);
}

TEST(QuarnClientProxyTest, HttpProxyIsRefusedInCgiEnvironment) {
  StandInServer proxy([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  // Under CGI a request header named "Proxy" arrives as HTTP_PROXY, so the variable may hold a
  // value picked by whoever sent the request.
  ProxyEnvironmentForTest env({{"HTTP_PROXY", proxy.Url()}, {"REQUEST_METHOD", "GET"}});
  Result<QueryResponse> response = MustClient("http://quarn.invalid/api")->SearchRequest(Search());
  ASSERT_FALSE(response.ok());
  // The selector's error comes back wrapped like other transport failures, with the method and the
  // endpoint in front.
  EXPECT_EQ(response.error().message(),
            "Post \"http://quarn.invalid/api/query\": refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

}  // namespace
}  // namespace quarnix
