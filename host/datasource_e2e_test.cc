// A query call through gRPC, the instance cache and the real NewDatasource
// against a stand-in search service on 127.0.0.1, down to the Arrow files
// the host receives, read back by our reader and by the independent oracle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "base/strings.h"
#include "frames/reader/arrow_reader.h"
#include "frames/testing/arrow_oracle.h"
#include "host/host_test_util.h"
#include "pkg/plugin/client/testing/stand_in_server.h"
#include "pkg/plugin/datasource/datasource.h"

namespace quarnix {
namespace {

using testing::PluginContextFor;
using testing::TestServer;

// Two rows under four columns, one for each field kind the test reads back: time, text, number and
// bool. The second row's hits cell is null, so that the null path is taken too, and the two times
// differ in their milliseconds, so a conversion that dropped them would show.
constexpr std::string_view kAnswer =
    R"({"status":0,"object":{"metadata":[{"type":"timestamp","name":"eventdate","index":0},)"
    R"({"type":"str","name":"host","index":1},{"type":"int8","name":"hits","index":2},)"
    R"({"type":"bool","name":"ok","index":3}],)"
    R"("d":[[1700000000123,"web-1",3,true],[1700000001456,"web-2",null,false]]},"requestId":"r1"})";

// The search service: answers every POST to /query with kAnswer once the
// bearer token is right; the server records every request.
Reply AnswerSearches(const RecordedRequest& request) {
  if (request.method != "POST" || request.target != "/query") return Reply::Http(404, "not found");
  // This is the token SearchRequest puts among the secure values. The host's own header there
  // carries another token, so forwarding that one instead would end in a 401.
  if (request.Header("Authorization") != "Bearer s3cr3t") {
    return Reply::Http(401, "unauthorized", "Content-Type: text/plain\r\n");
  }
  return Reply::Http(200, kAnswer, "Content-Type: application/json\r\n");
}

// The added slash makes the endpoint end in one, while AnswerSearches accepts only the exact
// target /query: a join that produced //query would get the 404.
std::string Endpoint(const StandInServer& search) { return StrCat(search.Url(), "/"); }

// Builds a call with two searches, A and B, and an empty query, C. The health test takes only its
// plugin context, and so gets the same endpoint and token.
pluginv2::QueryDataRequest SearchRequest(const std::string& endpoint) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = PluginContextFor(7);
  // The assignment above replaces the whole context, so these edits to its settings have to come
  // after it.
  auto* ds = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
  // The endpoint is pasted into the JSON unescaped, so it must hold no quote or backslash.
  ds->set_jsondata(StrCat(R"({"endpoint":")", endpoint, R"(","maxConcurrency":2,"timeoutSeconds":10})"));
  (*ds->mutable_decryptedsecurejsondata())["token"] = "s3cr3t";
  (*req.mutable_headers())["Authorization"] = "Bearer host-user-token";
  for (const char* ref : {"A", "B"}) {
    auto* q = req.add_queries();
    q->set_refid(ref);
    // The range spans 60000 ms, one minute, and both row times of kAnswer fall inside it.
    q->mutable_timerange()->set_fromepochms(1700000000000);
    q->mutable_timerange()->set_toepochms(1700000060000);
    q->set_json(R"({"queryText":"from siem.tollmark.web.activity select eventdate, host, hits, ok"})");
  }
  auto* empty = req.add_queries();
  empty->set_refid("C");
  // Calling the mutable accessor marks the time range as present, with both ends left at 0.
  empty->mutable_timerange();
  empty->set_json("{}");
  return req;
}

TEST(DatasourceEndToEnd, AQueryCallReturnsFramesTheArrowReadersAgreeOn) {
  // Declared before the server, so it is destroyed after it and outlives the datasource that calls
  // it.
  StandInServer search(AnswerSearches);
  TestServer server(NewDatasource);
  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse resp;
  grpc::Status status = server.data->QueryData(&ctx, SearchRequest(Endpoint(search)), &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // One request each for A and B, though their text and range are equal, and none for C.
  EXPECT_EQ(search.RequestCount(), 2u);
  // Comparing the full list of values also catches a second Authorization header sent beside the
  // right one.
  for (const RecordedRequest& request : search.Requests()) {
    // The host's headers never reach the service.
    EXPECT_EQ(request.HeaderValues("Authorization"), std::vector<std::string>{"Bearer s3cr3t"});
  }

  ASSERT_EQ(resp.responses().size(), 3u);
  const pluginv2::DataResponse& empty = resp.responses().at("C");
  // A query without text counts as answered: status 200 with neither frames nor an error.
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.frames_size(), 0);
  EXPECT_EQ(empty.error(), "");

  for (const char* ref : {"A", "B"}) {
    SCOPED_TRACE(ref);
    const pluginv2::DataResponse& answer = resp.responses().at(ref);
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.error(), "");
    ASSERT_EQ(answer.frames_size(), 1);

    Result<Frame> frame = DecodeFrame(answer.frames(0));
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    EXPECT_EQ(frame->name(), "metrics");
    EXPECT_EQ(frame->refId(), ref);
    ASSERT_EQ(frame->fields().size(), 4u);
    EXPECT_EQ(frame->fields()[0]->kind(), FieldKind::kTime);
    // Row 1's 1700000001456 ms times 1000000 gives 1700000001456000000 ns.
    EXPECT_EQ(frame->fields()[0]->TimeAt(1), 1700000001456LL * 1000000);
    EXPECT_EQ(frame->fields()[1]->TextAt(0), "web-1");
    EXPECT_EQ(frame->fields()[2]->Float64At(0), 3);
    EXPECT_EQ(frame->fields()[2]->Float64At(1), 0);  // a null number reads as 0
    EXPECT_EQ(frame->fields()[3]->BoolAt(0), true);

    std::string oracle = RunArrowOracle(answer.frames(0));
    // The parser owns the document that root and fields point into, so it has to live as long as
    // they are read.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(oracle).get(root), simdjson::SUCCESS) << oracle;
    simdjson::dom::array fields;
    ASSERT_EQ(root["fields"].get(fields), simdjson::SUCCESS) << oracle;
    ASSERT_EQ(fields.size(), 4u);
    std::vector<std::string> names;
    for (simdjson::dom::element field : fields) names.emplace_back(std::string_view(field["name"]));
    EXPECT_EQ(names, (std::vector<std::string>{"eventdate", "host", "hits", "ok"}));
    // Row 0's time in nanoseconds, 1700000000123 ms times 1000000; the reader's check above took
    // row 1, so between them both rows are covered.
    EXPECT_THAT(oracle, ::testing::HasSubstr("\"1700000000123000000\""));
    EXPECT_THAT(oracle, ::testing::HasSubstr("\"web-2\""));
  }
}

TEST(DatasourceEndToEnd, AHealthCheckAgainstTheServiceIsOk) {
  StandInServer search(AnswerSearches);
  TestServer server(NewDatasource);
  grpc::ClientContext ctx;
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = SearchRequest(Endpoint(search)).plugincontext();
  pluginv2::CheckHealthResponse resp;
  grpc::Status status = server.diagnostics->CheckHealth(&ctx, req, &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(resp.message(), "");
  EXPECT_EQ(resp.jsondetails(), "");
}

}  // namespace
}  // namespace quarnix
