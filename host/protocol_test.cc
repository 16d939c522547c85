/*
 * Pins down the protocol layer by building wire messages or records in memory, converting them and
 * comparing the outcome field by field. The Decode tests cover time limits, absent fields and
 * query order; the Encode tests cover result statuses, frame reference IDs and failed frames,
 * reading frames back through the Arrow reader. The last test covers the gRPC status of a failed
 * call. MinimalRequest and OneRowFrame supply the smallest valid inputs, which the tests then
 * extend or alter.
 */
#include "host/protocol.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "frames/reader/arrow_reader.h"

namespace quarnix {
namespace {

pluginv2::QueryDataRequest MinimalRequest() {
  pluginv2::QueryDataRequest req;
  req.mutable_plugincontext()->set_pluginid("quarnix-datasource");
  auto* q = req.add_queries();
  q->set_refid("A");
  // Calling the mutable accessor is enough to mark the time range as present. Without it the
  // decoder would refuse the query.
  q->mutable_timerange();
  return req;
}

TEST(Decode, TimeWindowsReadBackAsTheWireMilliseconds) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0},
      {1700000000000, 1700000360000},
      {-1, 1},
      {-86400001, -5},
      {5000, 1000},  // from after to passes unchanged
      {-9223372036854, 9223372036854},
  };
  // The table mixes the epoch itself, times before it, a reversed range and the outermost accepted
  // values on both sides, so sign handling and the limits are covered together.
  for (const auto& [from, to] : cases) {
    pluginv2::QueryDataRequest req = MinimalRequest();
    req.mutable_queries(0)->mutable_timerange()->set_fromepochms(from);
    req.mutable_queries(0)->mutable_timerange()->set_toepochms(to);
    Result<HostQueryRequest> decoded = DecodeQueryDataRequest(req);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(UnixMillis(decoded->queries[0].timeRange.from), from);
    EXPECT_EQ(UnixMillis(decoded->queries[0].timeRange.to), to);
    // Comparing nanoseconds as well shows that the conversion is exact; a milliseconds check alone
    // could hide a remainder. The product cannot overflow, because no start value in the table
    // lies beyond the accepted limits.
    EXPECT_EQ(UnixNanos(decoded->queries[0].timeRange.from), from * 1000000);
  }
}

TEST(Decode, MillisecondsBeyondTheNanosecondRangeAreRefused) {
  // The first two values are one millisecond past the limit on each side. The 64-bit extremes
  // would overflow if they were multiplied before being checked.
  for (int64_t ms : {int64_t{9223372036855}, int64_t{-9223372036855}, INT64_MAX, INT64_MIN}) {
    Result<TimePoint> t = TimeFromEpochMillis(ms, "fromEpochMS");
    ASSERT_FALSE(t.ok()) << ms;
    // 2 is the number of gRPC's UNKNOWN, the code MalformedRequest attaches.
    EXPECT_EQ(t.error().GrpcCode(), 2);
    EXPECT_EQ(t.error().message(),
              "malformed request: fromEpochMS " + std::to_string(ms) +
                  " is outside the representable time range (-9223372036854 to 9223372036854 milliseconds)");
  }
}

TEST(Decode, AbsentFieldsGiveDefaults) {
  pluginv2::QueryDataRequest req = MinimalRequest();
  // Setting just the ID makes the settings message present while its other fields keep their
  // defaults. That separates an absent message from an absent field.
  req.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_id(7);
  Result<HostQueryRequest> decoded = DecodeQueryDataRequest(req);
  ASSERT_TRUE(decoded.ok());
  const RequestContext& ctx = decoded->pluginContext;
  EXPECT_FALSE(ctx.user.has_value());
  EXPECT_FALSE(ctx.appInstanceSettings.has_value());
  EXPECT_FALSE(ctx.userAgent.has_value());
  EXPECT_TRUE(ctx.grafanaConfig.empty());
  EXPECT_TRUE(decoded->headers.empty());
  ASSERT_TRUE(ctx.dataSourceInstanceSettings.has_value());
  // The type was never set on the settings message; it comes from the plugin ID in MinimalRequest.
  EXPECT_EQ(ctx.dataSourceInstanceSettings->type, "quarnix-datasource");
  // An absent update time is indistinguishable from 0 and decodes as the Unix epoch.
  EXPECT_EQ(ctx.dataSourceInstanceSettings->updated, TimeFromUnixNanos(0));
  EXPECT_TRUE(ctx.dataSourceInstanceSettings->decryptedSecureJsonData.empty());
  EXPECT_EQ(ctx.dataSourceInstanceSettings->jsonData, "");
  const HostQuery& q = decoded->queries[0];
  EXPECT_EQ(q.interval, std::chrono::milliseconds(0));
  EXPECT_EQ(q.queryType, "");
  EXPECT_EQ(q.maxDataPoints, 0);
}

// The string fields of each record carry different values, so a copy from the wrong field would
// show up as a mismatch.
TEST(Decode, EveryFieldOfThePluginContextIsCopied) {
  pluginv2::PluginContext wire;
  // A negative organisation ID is passed on without a range check.
  wire.set_orgid(-3);
  wire.set_pluginid("quarnix-datasource");
  wire.set_pluginversion("1.2.3");
  wire.set_apiversion("v1");
  wire.set_useragent("Grafana/11.0.0 (linux; amd64)");
  *wire.mutable_user() = [] {
    pluginv2::User u;
    u.set_login("ann");
    u.set_name("Ann A");
    u.set_email("ann@example.com");
    u.set_role("Editor");
    return u;
  }();
  (*wire.mutable_grafanaconfig())["GF_A"] = "1";
  auto* ds = wire.mutable_datasourceinstancesettings();
  ds->set_id(42);
  ds->set_uid("u42");
  ds->set_name("Quarn");
  ds->set_url("https://q");
  ds->set_user("dbuser");
  ds->set_database("db");
  ds->set_basicauthenabled(true);
  ds->set_basicauthuser("basic");
  ds->set_jsondata(R"({"endpoint":"https://q"})");
  (*ds->mutable_decryptedsecurejsondata())["token"] = "secret";
  // A time before the epoch with a fraction of a second, -1500 ms, must read back unchanged. The
  // app settings get a different time, so a mix-up between the two would be noticed.
  ds->set_lastupdatedms(-1500);
  ds->set_apiversion("v2");
  wire.mutable_appinstancesettings()->set_lastupdatedms(9);

  Result<RequestContext> decoded = DecodePluginContext(wire);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->orgId, -3);
  EXPECT_EQ(decoded->pluginVersion, "1.2.3");
  EXPECT_EQ(decoded->apiVersion, "v1");
  EXPECT_EQ(decoded->userAgent, "Grafana/11.0.0 (linux; amd64)");
  EXPECT_EQ(decoded->user->login, "ann");
  EXPECT_EQ(decoded->user->name, "Ann A");
  EXPECT_EQ(decoded->user->email, "ann@example.com");
  EXPECT_EQ(decoded->user->role, "Editor");
  EXPECT_EQ(decoded->grafanaConfig, (StringMap{{"GF_A", "1"}}));
  const InstanceSettings& s = *decoded->dataSourceInstanceSettings;
  EXPECT_EQ(s.id, 42);
  EXPECT_EQ(s.uid, "u42");
  EXPECT_EQ(s.type, "quarnix-datasource");
  EXPECT_EQ(s.name, "Quarn");
  EXPECT_EQ(s.url, "https://q");
  EXPECT_EQ(s.user, "dbuser");
  EXPECT_EQ(s.database, "db");
  EXPECT_TRUE(s.basicAuthEnabled);
  EXPECT_EQ(s.basicAuthUser, "basic");
  EXPECT_EQ(s.jsonData, R"({"endpoint":"https://q"})");
  EXPECT_EQ(s.decryptedSecureJsonData.at("token"), "secret");
  EXPECT_EQ(UnixMillis(s.updated), -1500);
  EXPECT_EQ(s.apiVersion, "v2");
  EXPECT_EQ(UnixMillis(decoded->appInstanceSettings->updated), 9);

  // One case for each reason to drop a user agent: empty, not valid UTF-8, and containing a
  // control character. Dereferencing the result relies on decoding to succeed regardless.
  for (const char* bad : {"", "bad\xff", "line\nbreak"}) {
    wire.set_useragent(bad);
    EXPECT_FALSE(DecodePluginContext(wire)->userAgent.has_value()) << bad;
  }
}

TEST(Decode, RepeatedAndEmptyReferenceIdsPassInWireOrder) {
  pluginv2::QueryDataRequest req = MinimalRequest();
  // Added to the query already in MinimalRequest, these give the order "A", "", "A", "B", with one
  // duplicate and one empty ID.
  for (const char* ref : {"", "A", "B"}) {
    auto* q = req.add_queries();
    q->set_refid(ref);
    q->mutable_timerange();
  }
  Result<HostQueryRequest> decoded = DecodeQueryDataRequest(req);
  ASSERT_TRUE(decoded.ok());
  // The size is asserted before indexing, so a lost query ends the test instead of reading past
  // the vector.
  ASSERT_EQ(decoded->queries.size(), 4u);
  EXPECT_EQ(decoded->queries[0].refId, "A");
  EXPECT_EQ(decoded->queries[1].refId, "");
  EXPECT_EQ(decoded->queries[2].refId, "A");
  EXPECT_EQ(decoded->queries[3].refId, "B");
}

// The frame has a name but no reference ID, which the reference ID test further down depends on.
std::unique_ptr<Frame> OneRowFrame() {
  auto frame = std::make_unique<Frame>("metrics");
  frame->AddField(std::make_unique<Field>("value", FieldKind::kFloat64));
  // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
  // function returning a pointer.
  EXPECT_TRUE(frame->fields()[0]->AppendFloat64(2.5).ok());
  return frame;
}

TEST(Encode, DataResponseStatusRules) {
  struct Case {
    const char* name;
    bool frame;
    int status;
    Error error;
    int sent_status;  // 0: not sent
    const char* sent_error;
  };
  // The rows follow the branches of EncodeResultFields: a status within 100 to 599 kept at both
  // bounds, an error deciding when there is no usable status, and neither applying. The permission
  // row has status 600, just past the kept range, so its 401 must come from the error.
  const Case cases[] = {
      {"one frame, status 0", true, 0, Error(), 200, ""},
      {"empty result", false, 0, Error(), 200, ""},
      {"own status 400", false, 400, Error::New("json unmarshal error: unexpected end of JSON input"), 400,
       "json unmarshal error: unexpected end of JSON input"},
      {"bounds of the kept range", false, 599, Error(), 599, ""},
      {"100 kept", false, 100, Error(), 100, ""},
      {"wrapped connection refused", false, 0,
       Error::Wrapf("Post \"https://q/query\"", Error::FromErrno(ECONNREFUSED, "dial tcp")), 502,
       "Post \"https://q/query\": dial tcp: Connection refused"},
      {"plain error", false, 0, Error::New("boom"), 500, "boom"},
      {"time-out", false, 0, Error::Wrapf("search", Error::New("i/o timeout").Mark(ErrorKind::kTimeout)), 504,
       "search: i/o timeout"},
      {"permission", false, 600, Error::FromErrno(EACCES), 401, "Permission denied"},
      {"status 42 without error", false, 42, Error(), 0, ""},
      {"negative status without error", false, -1, Error(), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostQueryResponse response;
    // Indexing creates the entry, and the reference fills it in place. A row without a frame or an
    // error still has to produce an entry.
    QueryResult& result = response["A"];
    if (c.frame) result.frames.push_back(OneRowFrame());
    result.status = c.status;
    result.error = c.error;
    pluginv2::QueryDataResponse out;
    ASSERT_TRUE(EncodeQueryDataResponse(response, &out).ok());
    const pluginv2::DataResponse& sent = out.responses().at("A");
    EXPECT_EQ(sent.frames_size(), c.frame ? 1 : 0);
    // An unset status reads back as 0, so the rows with 42 and -1 expect 0.
    EXPECT_EQ(sent.status(), c.sent_status);
    EXPECT_EQ(sent.error(), c.sent_error);
    EXPECT_EQ(sent.errorsource(), "");
    EXPECT_EQ(sent.jsonmeta(), "");
  }
}

// The order matters when one chain holds several kinds of failure: an outer level is asked before
// the levels it wraps.
TEST(Encode, StatusFromTheErrorChainTakesTheFirstDecidingLevel) {
  Error refused = Error::FromErrno(ECONNREFUSED, "dial");
  Error timeout = Error::New("deadline").Mark(ErrorKind::kTimeout);
  // The outer level wraps a refused connection further down: 502 before the time-out below it.
  EXPECT_EQ(HttpStatusFromError(Error::Wrapf("outer", Error::Wrapf("mid", refused).Mark(ErrorKind::kTimeout))), 502);
  // The outer error has no kind of its own, so the walk moves on to its cause, which is marked as
  // a time-out. The permission case on the next line works the same way.
  EXPECT_EQ(HttpStatusFromError(Error::Wrapf("outer", timeout)), 504);
  EXPECT_EQ(HttpStatusFromError(Error::Wrapf("outer", Error::New("x").Mark(ErrorKind::kPermissionDenied))), 401);
  // With no deciding level in the chain, the walk runs off its end and falls back to 500.
  EXPECT_EQ(HttpStatusFromError(Error::Wrapf("outer", Error::New("x"))), 500);
}

TEST(Encode, FramesWithoutReferenceIdTakeTheirEntrysKey) {
  HostQueryResponse response;
  response["B"].frames.push_back(OneRowFrame());
  auto named = OneRowFrame();
  // The second frame already has an ID, which must survive although the entry's key is "B".
  named->SetRefID("own");
  response["B"].frames.push_back(std::move(named));
  pluginv2::QueryDataResponse out;
  ASSERT_TRUE(EncodeQueryDataResponse(response, &out).ok());
  const pluginv2::DataResponse& sent = out.responses().at("B");
  ASSERT_EQ(sent.frames_size(), 2);
  // Decoding the sent bytes checks what a receiver would see, not merely the changed frame in
  // memory.
  Result<Frame> first = DecodeFrame(sent.frames(0));
  Result<Frame> second = DecodeFrame(sent.frames(1));
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(first->refId(), "B");
  EXPECT_EQ(first->name(), "metrics");
  EXPECT_EQ(second->refId(), "own");
}

// The encoder's own length check is a safety net for frames that reach it
// unchecked: a frame it refuses fails its own result only.
TEST(Encode, AFrameThatCannotBeEncodedFailsOnlyItsOwnResult) {
  HostQueryResponse response;
  response["A"].frames.push_back(OneRowFrame());
  auto uneven = std::make_unique<Frame>("metrics");
  uneven->AddField(std::make_unique<Field>("a", FieldKind::kFloat64));
  uneven->AddField(std::make_unique<Field>("b", FieldKind::kFloat64));
  // Only the first field gets a value, so the lengths are 1 and 0 and the frame cannot be encoded
  // as a table.
  ASSERT_TRUE(uneven->fields()[0]->AppendFloat64(1).ok());
  response["B"].frames.push_back(std::move(uneven));
  pluginv2::QueryDataResponse out;
  // The call as a whole still succeeds; the failure is visible only in the entry for "B".
  ASSERT_TRUE(EncodeQueryDataResponse(response, &out).ok());
  const pluginv2::DataResponse& good = out.responses().at("A");
  EXPECT_EQ(good.frames_size(), 1);
  EXPECT_EQ(good.status(), 200);
  const pluginv2::DataResponse& bad = out.responses().at("B");
  // The refused result goes out without frames, with 500 in place of the 200 an error-free result
  // would get.
  EXPECT_EQ(bad.frames_size(), 0);
  EXPECT_EQ(bad.status(), 500);
  EXPECT_EQ(bad.error(), "frame has different field lengths, field 0 is len 1 but field 1 is len 0");
}

TEST(Encode, HealthResults) {
  pluginv2::CheckHealthResponse out;
  ASSERT_TRUE(EncodeHealthResult({HealthStatus::kOk, "", ""}, &out).ok());
  // One byte of tag and one byte of value. Empty message and details strings add nothing to the
  // serialized size.
  EXPECT_EQ(out.ByteSizeLong(), 2u);  // only the status field
  EXPECT_EQ(out.status(), pluginv2::CheckHealthResponse::OK);
  // The same output message is used again, so the new status, message and details must replace the
  // earlier ones.
  ASSERT_TRUE(EncodeHealthResult({HealthStatus::kError, "bad", R"({"a":1})"}, &out).ok());
  EXPECT_EQ(out.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(out.message(), "bad");
  EXPECT_EQ(out.jsondetails(), R"({"a":1})");
  // A value cast from 3 matches no named status and has to be refused rather than sent.
  EXPECT_FALSE(EncodeHealthResult({static_cast<HealthStatus>(3), "", ""}, &out).ok());
}

TEST(Status, CallErrorsMapToGrpcStatuses) {
  struct Case {
    Error error;
    grpc::StatusCode code;
  };
  // Covers a known code, a code found through a wrapping error, a code outside the gRPC range, a
  // deadline, a wrapped cancellation and an error with no kind. The last and the out-of-range one
  // both end as UNKNOWN.
  const Case cases[] = {
      {Error::WithGrpcStatus(12, "unimplemented"), grpc::StatusCode::UNIMPLEMENTED},
      {Error::Wrapf("outer", Error::WithGrpcStatus(5, "inner")), grpc::StatusCode::NOT_FOUND},
      {Error::WithGrpcStatus(99, "odd"), grpc::StatusCode::UNKNOWN},
      {Error::New("d").Mark(ErrorKind::kDeadlineExceeded), grpc::StatusCode::DEADLINE_EXCEEDED},
      {Error::Wrapf("w", Error::New("c").Mark(ErrorKind::kCancelled)), grpc::StatusCode::CANCELLED},
      {Error::New("x"), grpc::StatusCode::UNKNOWN},
  };
  for (const Case& c : cases) {
    grpc::Status status = StatusFromError(c.error);
    EXPECT_EQ(status.error_code(), c.code) << c.error.message();
    // The status message must be the full text of the outermost error, including what wrapping
    // added, whichever branch chose the code.
    EXPECT_EQ(status.error_message(), c.error.message());
  }
}

}  // namespace
}  // namespace quarnix
