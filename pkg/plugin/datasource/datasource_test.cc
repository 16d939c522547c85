/*
 * Drives instances through NewDatasource, CheckHealth, Dispose and QueryData against an HTTP
 * server running in the test process. A typical test builds settings that point at the server,
 * creates the instance with MustDatasource, makes calls, and then compares results, recorded
 * requests and captured log records. Server handlers run on other threads than the test body, so
 * the state they share with it is atomic or under a mutex. Tests about ordering hold a search open
 * with FirstSearchHeld and wait for a known state before releasing it, so that they need not rely
 * on sleeps.
 */
#include "pkg/plugin/datasource/datasource.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/testing/thread_start_fault.h"
#include "diagnostics/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/plugin/client/testing/stand_in_server.h"
#include "pkg/plugin/client/testing/test_certificates.h"

namespace quarnix {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two columns and two rows, so a converted frame has two fields.
constexpr std::string_view kAnswer = R"({"object":{"metadata":[{"type":"str","name":"host","index":0},)"
                                     R"({"type":"int8","name":"hits","index":1}],"d":[["web-1",3],["web-2",5]]}})";

InstanceSettings Settings(const std::string& endpoint, int64_t maxConcurrency = 4, int64_t timeout = 10,
                          std::string pragma = "dash") {
  InstanceSettings s;
  s.id = 7;
  s.uid = "ds-uid";
  s.jsonData = StrCat(R"({"endpoint":")", endpoint, R"(","pragma":")", pragma, R"(","maxConcurrency":)", maxConcurrency,
                      R"(,"timeoutSeconds":)", timeout, "}");
  // The token travels only in the decrypted secure map, never in jsonData; the logging test
  // searches for this value.
  s.decryptedSecureJsonData["token"] = "s3cr3t";
  return s;
}

std::shared_ptr<Datasource> MustDatasource(const InstanceSettings& settings) {
  Result<std::shared_ptr<Instance>> instance = NewDatasource(*Context::Background(), settings);
  EXPECT_TRUE(instance.ok()) << instance.error().message();
  // The factory returns the Instance interface; the cast reaches client(), semaphore() and
  // settings(), which the tests inspect.
  return std::dynamic_pointer_cast<Datasource>(*instance);
}

HostQuery Query(std::string refId, std::string json) {
  HostQuery q;
  q.refId = std::move(refId);
  // 999999 ns is one short of a full millisecond: dropping the fraction gives 1700000000000, while
  // rounding would give 1700000000001. The sent "from" therefore shows which was done.
  q.timeRange.from = TimeFromUnixNanos(1700000000000 * 1000000LL + 999999);
  q.timeRange.to = TimeFromUnixNanos(1700000060000 * 1000000LL);
  q.json = std::move(json);
  return q;
}

HostQueryRequest Request(std::vector<HostQuery> queries) {
  HostQueryRequest req;
  req.pluginContext.pluginVersion = "1.2.3";
  req.queries = std::move(queries);
  return req;
}

// A stand-in search service that holds its first search until Release() (at
// most 20 s) and answers every search with `answer`.
class FirstSearchHeld {
 public:
  // released_ is taken from release_, which is declared before it and so already exists. The
  // handler captures `this` and may run as soon as server_ starts, when all the other members are
  // ready.
  explicit FirstSearchHeld(std::string answer)
      : answer_(std::move(answer)), released_(release_.get_future().share()), server_([this](const RecordedRequest&) {
          // exchange returns true to exactly one caller, so arrived_ is set once even when
          // searches come in together; a second set_value would throw.
          if (first_.exchange(false)) {
            arrived_.set_value();
            // The time limit lets the server finish when a test fails before it calls Release().
            released_.wait_for(20s);
          }
          return Reply::Http(200, answer_);
        }) {}

  std::string Url() const { return server_.Url(); }
  const StandInServer& server() const { return server_; }
  // May be called once per object, because a promise hands out its future only once.
  bool WaitForFirst() { return arrived_.get_future().wait_for(20s) == std::future_status::ready; }
  // May be called once as well: setting a promise twice throws.
  void Release() { release_.set_value(); }

 private:
  const std::string answer_;
  std::atomic<bool> first_{true};
  std::promise<void> arrived_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  StandInServer server_;  // last, so that it stops before the state above goes
};

// A member of a recorded search body.
const JsonValue* SentMember(const RecordedRequest& req, std::string_view key, JsonValue& holder) {
  Result<JsonValue> body = ParseJson(req.body);
  if (!body.ok() || !body->IsObject()) return nullptr;
  // The returned pointer leads into `holder`, not into the request, so the caller must keep
  // `holder` alive while using it.
  holder = std::move(*body);
  auto it = holder.AsObject()->find(key);
  return it == holder.AsObject()->end() ? nullptr : &it->second;
}

std::string SentQuery(const RecordedRequest& req) {
  JsonValue holder;
  const JsonValue* q = SentMember(req, "query", holder);
  // The placeholder makes a missing or non-text query show up as a readable mismatch instead of a
  // null dereference.
  return q != nullptr && q->IsString() ? *q->AsString() : "<no query>";
}

int64_t SentInt(const RecordedRequest& req, std::string_view key) {
  JsonValue holder;
  const JsonValue* v = SentMember(req, key, holder);
  // -1 stands for a missing or non-numeric member; the times the tests expect are positive, so the
  // two cannot be confused.
  return v != nullptr && v->IsNumber() ? static_cast<int64_t>(*v->AsNumber()) : -1;
}

// ---- NewDatasource, CheckHealth, Dispose ---------------------------------

TEST(NewDatasourceTest, LogsTheSettingsWithoutTheToken) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  // The capture must exist before the instance is created, since the record is written inside
  // NewDatasource.
  LogCapture capture;
  auto ds = MustDatasource(Settings(server.Url() + "/api", 3, 30));
  ASSERT_NE(ds, nullptr);
  auto records = capture.FindAll("initializting datasource");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level(), "info");
  EXPECT_EQ(records[0].String("name"), "quarn");
  // The raw text is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(records[0].Raw("settings"), StrCat(R"({"endpoint":")", server.Url(),
                                               R"(/api","pragma":"dash","maxConcurrency":3,"timeoutSeconds":30})"));
  // Searches the whole captured text, not just the settings record, so a token logged anywhere
  // during creation fails the test.
  EXPECT_THAT(capture.Text(), ::testing::Not(HasSubstr("s3cr3t")));
  // The client appends "/query" to the endpoint's path: ".../api" becomes ".../api/query".
  EXPECT_EQ(ds->client().searchEndpoint(), server.Url() + "/api/query");
  EXPECT_EQ(ds->semaphore().capacity(), 3);
  EXPECT_EQ(ds->settings().uid, "ds-uid");
  EXPECT_NE(ds->AsQueryDataHandler(), nullptr);
  EXPECT_NE(ds->AsCheckHealthHandler(), nullptr);
  EXPECT_NE(ds->AsDisposer(), nullptr);
}

TEST(NewDatasourceTest, MalformedSettingsFailAndStillLogNullSettings) {
  InstanceSettings settings;
  settings.jsonData = "not json";
  LogCapture capture;
  Result<std::shared_ptr<Instance>> instance = NewDatasource(*Context::Background(), settings);
  ASSERT_FALSE(instance.ok());
  EXPECT_THAT(instance.error().message(),
              StartsWith("error loading plugin settings: could not unmarshal PluginSettings json: "));
  EXPECT_EQ(instance.error().cause(), nullptr);  // flattened into the text
  auto records = capture.FindAll("initializting datasource");
  ASSERT_EQ(records.size(), 1u);
  // The record must hold an explicit null; the log line is written before the error is returned.
  EXPECT_TRUE(records[0].IsNull("settings"));
}

TEST(CheckHealthTest, OkAnswerGivesStatusOk) {
  // The health check needs no columns or rows: it looks only at whether the search succeeded.
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, R"({"any":"object"})"); });
  auto ds = MustDatasource(Settings(server.Url()));
  Error error;
  HealthResult result = ds->CheckHealth(*Context::Background(), HealthRequest(), &error);
  EXPECT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(result.status, HealthStatus::kOk);
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(result.jsonDetails, "");

  ASSERT_EQ(server.RequestCount(), 1u);
  RecordedRequest req = server.Requests()[0];
  EXPECT_EQ(SentQuery(req), StrCat(kHealthCheckQuery, " "));
  // Only the difference is checked, since the two ends depend on the time of the run.
  EXPECT_EQ(SentInt(req, "to") - SentInt(req, "from"), 2000);
  EXPECT_THAT(req.HeaderValues("Authorization"), ElementsAre("Bearer s3cr3t"));
}

TEST(CheckHealthTest, RefusedAnswerGivesStatusErrorAndTheSearchError) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(403, "no access"); });
  auto ds = MustDatasource(Settings(server.Url()));
  Error error;
  HealthResult result = ds->CheckHealth(*Context::Background(), HealthRequest(), &error);
  EXPECT_EQ(result.status, HealthStatus::kError);
  EXPECT_EQ(result.message, "error executing health check");
  // The body of the refusal becomes the message, and CheckHealth passes it on without a prefix of
  // its own.
  EXPECT_EQ(error.message(), "request error: no access");
}

TEST(CheckHealthTest, UnusableSettingsStillGiveAnInstance) {
  InstanceSettings settings;
  // "{}" parses, so creation succeeds with an empty endpoint. The trouble appears at the first
  // search, whose URL is just "/query" and has no scheme.
  settings.jsonData = "{}";
  auto ds = MustDatasource(settings);
  ASSERT_NE(ds, nullptr);
  Error error;
  HealthResult result = ds->CheckHealth(*Context::Background(), HealthRequest(), &error);
  EXPECT_EQ(result.status, HealthStatus::kError);
  EXPECT_EQ(error.message(), "Post \"/query\": unsupported protocol scheme \"\"");
}

TEST(CheckHealthTest, TimeoutIsClassifiedForTheHost) {
  StandInServer server([](const RecordedRequest&) { return Reply::Hang(); });
  // The limit stays 4 and the timeout is 1 second, which bounds how long the silent server can
  // hold this test.
  auto ds = MustDatasource(Settings(server.Url(), 4, 1));
  Error error;
  ds->CheckHealth(*Context::Background(), HealthRequest(), &error);
  // Both must hold for one error: it is a timeout and also of the network kind.
  EXPECT_TRUE(error.IsTimeout());
  EXPECT_TRUE(error.Is(ErrorKind::kNetwork));
}

TEST(DisposeTest, ClosesIdleConnectionsAndMayRunTwice) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  auto ds = MustDatasource(Settings(server.Url()));
  Error error;
  ds->CheckHealth(*Context::Background(), HealthRequest(), &error);
  // The finished search left its connection in the pool. Without this check the zero after Dispose
  // would prove nothing.
  EXPECT_EQ(ds->client().transport().IdleHandles(), 1u);
  ds->Dispose();
  ds->Dispose();
  EXPECT_EQ(ds->client().transport().IdleHandles(), 0u);
  // The instance keeps working after disposal, without keeping connections.
  ds->CheckHealth(*Context::Background(), HealthRequest(), &error);
  EXPECT_TRUE(error.ok());
  EXPECT_EQ(ds->client().transport().IdleHandles(), 0u);
}

// A search in flight when the instance is disposed keeps its connection
// until it ends; then the connection is closed, not kept, and later searches
// of the retired instance keep none either.
TEST(DisposeTest, ASearchInFlightClosesItsConnectionWhenItEnds) {
  FirstSearchHeld search("{}");
  auto ds = MustDatasource(Settings(search.Url()));
  // The health check has to run on another thread, because this one must call Dispose while the
  // search is still open.
  auto health = std::async(std::launch::async, [&] {
    Error error;
    ds->CheckHealth(*Context::Background(), HealthRequest(), &error);
    return error;
  });
  // Disposing before the search has arrived would test the idle case instead of the busy one.
  ASSERT_TRUE(search.WaitForFirst());
  ds->Dispose();
  search.Release();
  // get() waits for the check to end, so the connection has been handed back before the pool is
  // counted.
  EXPECT_TRUE(health.get().ok());
  EXPECT_EQ(ds->client().transport().IdleHandles(), 0u);

  Error error;
  ds->CheckHealth(*Context::Background(), HealthRequest(), &error);
  EXPECT_TRUE(error.ok());
  EXPECT_EQ(ds->client().transport().IdleHandles(), 0u);
  // The second check had to open a new connection; a count of 1 would mean that the first one had
  // been kept and used again.
  EXPECT_EQ(search.server().Connections(), 2);
}

// ---- QueryData ------------------------------------------------------------------

TEST(QueryDataTest, EmptyRequestGivesEmptyResponse) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  auto ds = MustDatasource(Settings(server.Url()));
  Result<HostQueryResponse> response = ds->QueryData(*Context::Background(), Request({}));
  ASSERT_TRUE(response.ok());
  EXPECT_TRUE(response->empty());
}

TEST(QueryDataTest, SuccessfulQueryGivesTheMetricsFrame) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, kAnswer); });
  auto ds = MustDatasource(Settings(server.Url()));
  // Created after the instance, so the record from NewDatasource is not in it.
  LogCapture capture;
  Result<HostQueryResponse> response =
      ds->QueryData(*Context::Background(), Request({Query("A", R"({"queryText":"from t select host"})")}));
  ASSERT_TRUE(response.ok());
  const QueryResult& a = response->at("A");
  EXPECT_TRUE(a.error.ok()) << a.error.message();
  EXPECT_EQ(a.status, 0);
  ASSERT_EQ(a.frames.size(), 1u);
  EXPECT_EQ(a.frames[0]->name(), "metrics");
  EXPECT_EQ(a.frames[0]->refId(), "A");
  EXPECT_EQ(a.frames[0]->fields().size(), 2u);

  RecordedRequest req = server.Requests()[0];
  // The query's start carries 999999 ns beyond this millisecond.
  EXPECT_EQ(SentInt(req, "from"), 1700000000000);  // sub-millisecond part dropped
  EXPECT_EQ(SentInt(req, "to"), 1700000060000);
  EXPECT_EQ(SentQuery(req),
            "from t select host pragma comment.application=\"grafanaPlugin 1.2.3\" pragma comment.component=\"dash\"");
  auto executing = capture.FindAll("Executing query");
  ASSERT_EQ(executing.size(), 1u);
  EXPECT_EQ(executing[0].level(), "info");
  EXPECT_EQ(executing[0].String("query"), "from t select host");
  EXPECT_FALSE(executing[0].Has("name"));  // the default logger, not the instance's
}

TEST(QueryDataTest, PragmaCarriesTheUsersEmailAndTheQuerysComponent) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  auto ds = MustDatasource(Settings(server.Url()));
  // The query names its own component, "mine", which must replace the "dash" of the settings
  // rather than be added to it.
  HostQueryRequest req = Request({Query("A", R"({"queryText":"q","pragma":"mine"})")});
  req.pluginContext.user = HostUser{"ann", "Ann", "ann@example.com", "Admin"};
  ASSERT_TRUE(ds->QueryData(*Context::Background(), req).ok());
  EXPECT_EQ(SentQuery(server.Requests()[0]),
            "q pragma comment.application=\"grafanaPlugin 1.2.3\" pragma comment.component=\"mine\" "
            "pragma comment.user=\"ann@example.com\"");
}

TEST(QueryDataTest, FailuresStayInsideTheirQuery) {
  // The handler picks its answer by the query text found in the body, so one server serves several
  // outcomes whatever order the searches arrive in.
  StandInServer server([](const RecordedRequest& req) {
    if (req.body.find("denied") != std::string::npos) return Reply::Http(401, "bad token");
    if (req.body.find("badcell") != std::string::npos) {
      // A null in a timestamp column arrives as a valid answer but cannot be turned into a frame,
      // so the failure comes from the conversion and not from the search.
      return Reply::Http(200, R"({"object":{"metadata":[{"type":"timestamp","name":"t"}],"d":[[null]]}})");
    }
    return Reply::Http(200, kAnswer);
  });
  auto ds = MustDatasource(Settings(server.Url()));
  LogCapture capture;
  Result<HostQueryResponse> response = ds->QueryData(
      *Context::Background(),
      Request({Query("array", "[1]"), Query("notext", R"({"other":1})"), Query("numtext", R"({"queryText":5})"),
               Query("denied", R"({"queryText":"denied"})"), Query("badcell", R"({"queryText":"badcell"})"),
               Query("fine", R"({"queryText":"fine"})")}));
  ASSERT_TRUE(response.ok());
  ASSERT_EQ(response->size(), 6u);

  const QueryResult& array = response->at("array");
  EXPECT_EQ(array.status, 400);
  EXPECT_THAT(array.error.message(), StartsWith("json unmarshal error: "));
  const QueryResult& notext = response->at("notext");
  // A missing query text is not an error: the result is empty and its status stays 0.
  EXPECT_EQ(notext.status, 0);
  EXPECT_TRUE(notext.error.ok());
  EXPECT_TRUE(notext.frames.empty());
  const QueryResult& numtext = response->at("numtext");
  EXPECT_EQ(numtext.status, 400);
  EXPECT_THAT(numtext.error.message(), StartsWith("json unmarshal error: "));
  const QueryResult& denied = response->at("denied");
  EXPECT_EQ(denied.status, 500);
  // Two prefixes stack up: the client adds "request error: " to the body, and the query adds
  // "remote request error: " before that.
  EXPECT_EQ(denied.error.message(), "remote request error: request error: bad token");
  const QueryResult& badcell = response->at("badcell");
  EXPECT_EQ(badcell.status, 500);
  EXPECT_THAT(badcell.error.message(), StartsWith("cannot convert the search answer: "));
  EXPECT_EQ(response->at("fine").frames.size(), 1u);

  // Only the three queries with a query text were sent and logged.
  EXPECT_EQ(server.RequestCount(), 3u);
  EXPECT_EQ(capture.FindAll("Executing query").size(), 3u);
  for (const QueryResult* r : {&array, &notext, &numtext, &denied, &badcell}) EXPECT_TRUE(r->errorSource.empty());
}

// The fan-out's threads have small stacks; the deepest query text that the
// JSON reader takes must still fit on them (and one level more must fail).
TEST(QueryDataTest, DeepestQueriesRunOnTheFanOutsThreads) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, kAnswer); });
  auto ds = MustDatasource(Settings(server.Url(), 4));
  auto nested = [](size_t depth) {  // an object of depth `depth` with a query text
    // The outer object is one level and the arrays are the rest: depth 3 gives
    // {"queryText":"deep","nest":[[]]}.
    return StrCat(R"({"queryText":"deep","nest":)", std::string(depth - 1, '['), std::string(depth - 1, ']'), "}");
  };
  std::vector<HostQuery> queries;
  for (int i = 0; i < 4; ++i) queries.push_back(Query(StrCat("deep", i), nested(kJsonMaxDepth)));
  // One level past the limit must be refused by the reader, which shows that the four others
  // really sit at the edge.
  queries.push_back(Query("deeper", nested(kJsonMaxDepth + 1)));
  Result<HostQueryResponse> response = ds->QueryData(*Context::Background(), Request(std::move(queries)));
  ASSERT_TRUE(response.ok());
  for (int i = 0; i < 4; ++i) {
    const QueryResult& r = response->at(StrCat("deep", i));
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.frames.size(), 1u);
  }
  EXPECT_EQ(response->at("deeper").status, 400);
}

// TLS handshakes, too, fit on the fan-out's small stacks: with a limit of 4
// three of the searches run on threads of the call, each on a connection of
// its own.
TEST(QueryDataTest, SearchesOverTlsRunOnTheFanOutsThreads) {
  const TlsIdentity identity = TlsIdentity::Make({"localhost"}, {"127.0.0.1"});
  // The authority must be trusted before the client takes the process's roots: a context keeps the
  // store it was given and does not notice a later reload.
  TrustAuthority trust(identity);
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, kAnswer); }, &identity);
  // The URL uses the host name "localhost", which the certificate lists among its DNS names.
  auto ds = MustDatasource(Settings(server.Url("localhost"), 4));
  std::vector<HostQuery> queries;
  for (int i = 0; i < 4; ++i) queries.push_back(Query(StrCat("tls", i), R"({"queryText":"over tls"})"));
  Result<HostQueryResponse> response = ds->QueryData(*Context::Background(), Request(std::move(queries)));
  ASSERT_TRUE(response.ok());
  for (const auto& [refId, result] : *response) {
    EXPECT_TRUE(result.error.ok()) << refId << ": " << result.error.message();
    EXPECT_EQ(result.frames.size(), 1u) << refId;
  }
  EXPECT_EQ(server.RequestCount(), 4u);
}

TEST(QueryDataTest, TransportErrorsCarryThePostPrefix) {
  int port;
  {
    StandInServer gone([](const RecordedRequest&) { return Reply::Close(); });
    // The server stops at the end of this scope and only its port number survives, so the later
    // connection finds no listener.
    port = gone.port();
  }
  auto ds = MustDatasource(Settings(StrCat("http://127.0.0.1:", port)));
  Result<HostQueryResponse> response =
      ds->QueryData(*Context::Background(), Request({Query("A", R"({"queryText":"q"})")}));
  const QueryResult& a = response->at("A");
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.error.message(),
              StartsWith(StrCat("remote request error: Post \"http://127.0.0.1:", port, "/query\": ")));
}

TEST(QueryDataTest, LimitOfOneRunsSearchesOneAfterAnotherInOrder) {
  // Counts the handlers that are active at one moment; peak keeps the highest value seen.
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  StandInServer server([&](const RecordedRequest&) {
    const int now = running.fetch_add(1) + 1;
    peak.store(std::max(peak.load(), now));
    // Staying inside the handler for a while gives a second search time to overlap, if the limiter
    // let one through.
    std::this_thread::sleep_for(20ms);
    // Counted down before the answer leaves, so the search that follows on the freed slot cannot
    // be counted together with this one.
    running.fetch_sub(1);
    return Reply::Http(200, kAnswer);
  });
  auto ds = MustDatasource(Settings(server.Url(), 1));
  Result<HostQueryResponse> response = ds->QueryData(
      *Context::Background(), Request({Query("A", R"({"queryText":"qa"})"), Query("B", R"({"queryText":"qb"})"),
                                       Query("C", R"({"queryText":"qc"})")}));
  ASSERT_EQ(response->size(), 3u);
  for (const char* ref : {"A", "B", "C"}) EXPECT_EQ(response->at(ref).frames.size(), 1u) << ref;
  EXPECT_EQ(peak.load(), 1);
  std::vector<std::string> order;
  for (const RecordedRequest& req : server.Requests()) order.push_back(SentQuery(req).substr(0, 2));
  EXPECT_THAT(order, ElementsAre("qa", "qb", "qc"));
}

TEST(QueryDataTest, LimitIsSharedByConcurrentRequests) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  StandInServer server([&](const RecordedRequest&) {
    const int now = running.fetch_add(1) + 1;
    peak.store(std::max(peak.load(), now));
    std::this_thread::sleep_for(5ms);
    running.fetch_sub(1);
    return Reply::Http(200, "{}");
  });
  auto ds = MustDatasource(Settings(server.Url(), 2));
  std::vector<HostQuery> queries;
  for (int i = 0; i < 5; ++i) queries.push_back(Query(StrCat("Q", i), R"({"queryText":"q"})"));
  std::vector<std::future<size_t>> calls;
  for (int c = 0; c < 3; ++c) {
    calls.push_back(std::async(std::launch::async,
                               [&] { return ds->QueryData(*Context::Background(), Request(queries))->size(); }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), 5u);
  // Three calls with five queries each give 15 searches.
  EXPECT_EQ(server.RequestCount(), 15u);
  // A limiter per call would allow up to 6 at once. The check is an upper bound, because timing
  // may keep the peak below 2.
  EXPECT_LE(peak.load(), 2);
}

TEST(QueryDataTest, NextQueryAsksForItsSlotAsSoonAsThePreviousOneIsAdmitted) {
  // Limit 1: while A's first search runs, A's second query already waits in
  // line, so a query of another request that comes later runs after it but
  // before A's third.
  FirstSearchHeld search{std::string(kAnswer)};
  auto ds = MustDatasource(Settings(search.Url(), 1));
  auto a = std::async(std::launch::async, [&] {
    return ds->QueryData(*Context::Background(),
                         Request({Query("A0", R"({"queryText":"a0"})"), Query("A1", R"({"queryText":"a1"})"),
                                  Query("A2", R"({"queryText":"a2"})")}));
  });
  // A0 must hold the only slot before B starts; otherwise B0 could be the first to arrive.
  ASSERT_TRUE(search.WaitForFirst());
  auto b = std::async(std::launch::async, [&] {
    return ds->QueryData(*Context::Background(), Request({Query("B0", R"({"queryText":"b0"})")}));
  });
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // The two waiters are A1 and B0. A2 is not among them: it asks only after A1 has been admitted,
  // and so lines up behind B0.
  while (ds->semaphore().waiting() < 2 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  search.Release();
  ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(a.get()->size(), 3u);
  EXPECT_EQ(b.get()->size(), 1u);
  std::vector<std::string> order;
  for (const RecordedRequest& req : search.server().Requests()) order.push_back(SentQuery(req).substr(0, 2));
  // Each release admits the head of the line: a0 ends and a1 runs, a2 joins behind b0, then b0
  // runs and a2 comes last.
  EXPECT_THAT(order, ElementsAre("a0", "a1", "b0", "a2"));
  EXPECT_EQ(ds->semaphore().waiting(), 0u);
}

TEST(QueryDataTest, CancellationWhileTheLimitIsExhausted) {
  FirstSearchHeld search{std::string(kAnswer)};
  auto ds = MustDatasource(Settings(search.Url(), 1));
  // Held in a variable so that this thread can cancel the context while the call is using it.
  auto ctx = Context::WithCancel(Context::Background());
  auto call = std::async(std::launch::async, [&] {
    return ds->QueryData(*ctx, Request({Query("A", R"({"queryText":"a"})"), Query("B", R"({"queryText":"b"})"),
                                        Query("C", R"({"queryText":"c"})")}));
  });
  ASSERT_TRUE(search.WaitForFirst());
  ctx->Cancel();
  // The waiting queries give up at once; the running one is not cancelled.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // Releasing A earlier could hand its slot to a query still in line, which would then run instead
  // of being refused.
  while (ds->semaphore().waiting() > 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  search.Release();
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  Result<HostQueryResponse> response = call.get();
  // A was admitted before the cancellation and completes normally, with its frame.
  EXPECT_EQ(response->at("A").status, 0);
  EXPECT_EQ(response->at("A").frames.size(), 1u);
  for (const char* ref : {"B", "C"}) {
    EXPECT_EQ(response->at(ref).status, 500) << ref;
    EXPECT_EQ(response->at(ref).error.message(), "error waiting for a concurrency slot");
  }
  // The refused queries never reached the server; the one request is A's.
  EXPECT_EQ(search.server().RequestCount(), 1u);
}

TEST(QueryDataTest, LimitOfZeroWithDeadlineRefusesEveryQueryAtTheDeadline) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  // With a limit of 0 no slot ever comes free, so the deadline is the only way out for the call.
  auto ds = MustDatasource(Settings(server.Url(), 0));
  auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() + 300ms);
  const auto start = std::chrono::steady_clock::now();
  Result<HostQueryResponse> response =
      ds->QueryData(*ctx, Request({Query("A", R"({"queryText":"a"})"), Query("B", R"({"queryText":"b"})")}));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound is 50 ms below the deadline to allow for clock differences; the upper one only
  // catches a call that hangs.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 20s);
  for (const char* ref : {"A", "B"}) {
    EXPECT_EQ(response->at(ref).status, 500);
    EXPECT_EQ(response->at(ref).error.message(), "error waiting for a concurrency slot");
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

// However high the limit, a call runs at most 64 queries at once: its own
// thread and 63 started ones. The other admitted queries wait for them.
TEST(QueryDataTest, ACallRunsAtMost64QueriesAtOnce) {
  Mutex mu;
  CondVar changed;
  int arrived = 0;        // read and written under mu
  bool released = false;  // read and written under mu
  StandInServer server([&](const RecordedRequest&) {
    MutexLock lock(mu);
    ++arrived;
    changed.notify_all();
    // Waiting gives up the mutex, so other handlers can enter and be counted. Once `released` is
    // set, later searches pass straight through.
    changed.wait_for(lock, 20s, [&] { return released; });
    return Reply::Http(200, kAnswer);
  });
  // The limit of 100 covers all the queries, so whatever holds the number at 64 is not the
  // limiter.
  auto ds = MustDatasource(Settings(server.Url(), 100));
  std::vector<HostQuery> queries;
  for (int i = 0; i < 100; ++i) queries.push_back(Query(StrCat("Q", i), R"({"queryText":"q"})"));
  auto call = std::async(std::launch::async, [&] { return ds->QueryData(*Context::Background(), Request(queries)); });
  {
    MutexLock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return arrived >= 64; }));
    // No 65th search comes while the first 64 are held.
    changed.wait_for(lock, 500ms, [&] { return arrived > 64; });
    EXPECT_EQ(arrived, 64);
    // Set under the mutex that the handlers' condition is checked under, so none of them can miss
    // the change. The 36 remaining searches can then follow.
    released = true;
  }
  changed.notify_all();
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
  Result<HostQueryResponse> response = call.get();
  ASSERT_EQ(response->size(), 100u);
  for (const auto& [ref, result] : *response) EXPECT_EQ(result.frames.size(), 1u) << ref;
}

// When the system has no thread to give, the call's queries run on the
// threads it has, the calling thread at least, and every one is answered.
TEST(QueryDataTest, QueriesWithoutThreadsToBeHadRunOnTheCallsOwn) {
  // The number of "query-worker" threads that may still start; with the calling thread this allows
  // 1, 2 or 3 searches at once.
  for (const int allowed : {0, 1, 2}) {
    SCOPED_TRACE(allowed);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    StandInServer server([&](const RecordedRequest&) {
      const int now = running.fetch_add(1) + 1;
      int seen = peak.load();
      // A failed exchange loads the current peak into `seen`, so the loop ends when this value is
      // stored or another thread has stored one at least as high.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Counted down before the reply, so a thread's next search never overlaps its previous one
      // in the count.
      running.fetch_sub(1);
      return Reply::Http(200, kAnswer);
    });
    auto ds = MustDatasource(Settings(server.Url(), 8));
    std::vector<HostQuery> queries;
    for (int i = 0; i < 8; ++i) queries.push_back(Query(StrCat("Q", i), R"({"queryText":"q"})"));
    // Declared inside the loop, so each round starts with its own allowance and the fault is gone
    // before the next.
    testing::FailThreadStarts fail("query-worker", allowed);
    Result<HostQueryResponse> response = ds->QueryData(*Context::Background(), Request(queries));
    ASSERT_TRUE(response.ok());
    ASSERT_EQ(response->size(), 8u);
    for (const auto& [ref, result] : *response) EXPECT_EQ(result.frames.size(), 1u) << ref;
    // Shows that a thread start was really refused; without it the test could pass on ordinary
    // threads.
    EXPECT_GE(fail.refused(), 1);
    EXPECT_LE(peak.load(), allowed + 1);
  }
}

TEST(QueryDataTest, RepeatedReferenceIdsAllRun) {
  StandInServer server([](const RecordedRequest&) { return Reply::Http(200, "{}"); });
  auto ds = MustDatasource(Settings(server.Url()));
  Result<HostQueryResponse> response = ds->QueryData(
      *Context::Background(), Request({Query("A", R"({"queryText":"one"})"), Query("A", R"({"queryText":"two"})")}));
  // Both queries are searched, but the response is keyed by reference ID, so one result remains.
  // Which of the two it is depends on which was stored last, so the test does not check it.
  EXPECT_EQ(response->size(), 1u);
  EXPECT_EQ(server.RequestCount(), 2u);
}

}  // namespace
}  // namespace quarnix
