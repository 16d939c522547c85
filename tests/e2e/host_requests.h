// What the end-to-end tests send as the host and what the stand-in search
// service answers: a data source's call context, query requests, the
// service's answer kAnswer and the frame it becomes.
//
// Thread-safe: plain functions of their arguments.
#ifndef QUARNIX_TESTS_E2E_HOST_REQUESTS_H_
#define QUARNIX_TESTS_E2E_HOST_REQUESTS_H_

#include <cstdint>
#include <string>

#include "backend.pb.h"

namespace quarnix::e2e {

// A search answer of two rows and three columns: eventdate, host, hits.
inline constexpr char kAnswer[] =
    R"({"status":0,"object":{"metadata":[{"type":"timestamp","name":"eventdate","index":0},)"
    R"({"type":"str","name":"host","index":1},{"type":"int8","name":"hits","index":2}],)"
    R"("d":[[1700000000123,"web-1",3],[1700000001456,"web-2",5]]},"requestId":"r1"})";

// The token every data source of these contexts sends.
inline constexpr char kToken[] = "s3cr3t";

// The context of a call for data source `id`, last updated `updated_ms`
// after 1700000000000, with the settings document `json_data`.
pluginv2::PluginContext DataSourceContext(int64_t id, int64_t updated_ms, const std::string& json_data);

// The same for a data source searching `endpoint`.
pluginv2::PluginContext ContextFor(const std::string& endpoint, int timeout_seconds = 20, int64_t id = 3,
                                   int64_t updated_ms = 0);

// A call of `queries` queries A, B, ... with the query text `text`.
pluginv2::QueryDataRequest QueryFor(pluginv2::PluginContext ctx, int queries = 1,
                                    const std::string& text = "from web.activity select eventdate, host, hits");
pluginv2::QueryDataRequest QueryFor(const std::string& endpoint, int timeout_seconds = 20);

// Checks, as a test's expectations, that query A of `resp` holds kAnswer's
// frame "metrics".
void ExpectAnswerFrame(const pluginv2::QueryDataResponse& resp);

}  // namespace quarnix::e2e

#endif  // QUARNIX_TESTS_E2E_HOST_REQUESTS_H_
