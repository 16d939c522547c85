/*
 * Builds the protobuf requests that the tests send to the plugin and checks the answer that comes
 * back. A request made from an endpoint alone runs through ContextFor, which writes the settings
 * JSON, then DataSourceContext, which fills in the identity and token, then the other QueryFor,
 * which adds the queries. ExpectAnswerFrame works on the response and decodes its frame.
 */
#include "tests/e2e/host_requests.h"

#include <gtest/gtest.h>

#include "frames/reader/arrow_reader.h"

namespace quarnix::e2e {

pluginv2::PluginContext DataSourceContext(int64_t id, int64_t updated_ms, const std::string& json_data) {
  pluginv2::PluginContext ctx;
  ctx.set_orgid(1);
  ctx.set_pluginid("quarnix-datasource");
  auto* ds = ctx.mutable_datasourceinstancesettings();
  ds->set_id(id);
  ds->set_uid("ds-" + std::to_string(id));
  ds->set_name("quarn");
  ds->set_lastupdatedms(1700000000000 + updated_ms);
  ds->set_jsondata(json_data);
  (*ds->mutable_decryptedsecurejsondata())["token"] = kToken;
  return ctx;
}

pluginv2::PluginContext ContextFor(const std::string& endpoint, int timeout_seconds, int64_t id, int64_t updated_ms) {
  return DataSourceContext(id, updated_ms,
                           R"({"endpoint":")" + endpoint + R"(","maxConcurrency":2,"timeoutSeconds":)" +
                               std::to_string(timeout_seconds) + "}");
}

pluginv2::QueryDataRequest QueryFor(pluginv2::PluginContext ctx, int queries, const std::string& text) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = std::move(ctx);
  for (int i = 0; i < queries; ++i) {
    auto* q = req.add_queries();
    // Query 0 gets "A", query 1 "B"; ExpectAnswerFrame looks for "A", so one query is enough for
    // it.
    q->set_refid(std::string(1, static_cast<char>('A' + i)));
    q->mutable_timerange()->set_fromepochms(1700000000000);
    q->mutable_timerange()->set_toepochms(1700000060000);
    // The text goes in unescaped, so it must hold no quote or backslash.
    q->set_json(R"({"queryText":")" + text + R"("})");
  }
  return req;
}

pluginv2::QueryDataRequest QueryFor(const std::string& endpoint, int timeout_seconds) {
  return QueryFor(ContextFor(endpoint, timeout_seconds));
}

void ExpectAnswerFrame(const pluginv2::QueryDataResponse& resp) {
  // A failed ASSERT ends only this helper; the calling test goes on.
  ASSERT_EQ(resp.responses().count("A"), 1u);
  const pluginv2::DataResponse& a = resp.responses().at("A");
  EXPECT_EQ(a.error(), "");
  ASSERT_EQ(a.frames_size(), 1);
  Result<Frame> frame = DecodeFrame(a.frames(0));
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(frame->name(), "metrics");
  ASSERT_EQ(frame->fields().size(), 3u);
  EXPECT_EQ(frame->fields()[1]->TextAt(1), "web-2");
  EXPECT_EQ(frame->fields()[2]->Float64At(1), 5);
}

}  // namespace quarnix::e2e
