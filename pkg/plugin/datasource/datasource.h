// Datasource is one live data source of this plugin: the instance that the
// host runtime creates from one data source's settings (NewDatasource) and
// then asks to run queries (QueryData) and health checks (CheckHealth).
//
// Each instance owns its search client (and so its connection pool) and its
// limiter, which bounds the searches of the instance across all concurrent
// query calls, first come first served. Health checks take no slot.
//
// QueryData runs the admitted queries concurrently, each on a thread of the
// call (the calling thread among them, and at most 63 started ones, named
// "query-worker", which end with the call), and waits for all of them;
// failures of single queries come back inside the response:
//   limiter slot refused (call context ended)  500 "error waiting for a concurrency slot"
//   query JSON not decodable                   400 "json unmarshal error: <reader's message>"
//   no "queryText" key                         empty result, status 0
//   search failed                              500 "remote request error: <search error>"
//   answer not convertible to a frame          500 "cannot convert the search answer: ..."
//   a row shorter than the columns             500 "frame has different field lengths, ..."
//   "format" not one of the accepted ones      400 "unsupported format ..." (no search sent)
//   an answer that does not fit the format     400 "the logs format needs a time column ...",
//                                                  "the time_series format needs ..."
//   success                                    by the query's format: the frame "metrics"
//                                              (table), the frame "logs" (logs_frame.h) or
//                                              the time-series frames (series_frame.h);
//                                              status 0
//
// Thread-safety: the instance is immutable after NewDatasource; any number
// of threads may call QueryData, CheckHealth and Dispose concurrently.
#ifndef QUARNIX_PKG_PLUGIN_DATASOURCE_DATASOURCE_H_
#define QUARNIX_PKG_PLUGIN_DATASOURCE_DATASOURCE_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "diagnostics/log.h"
#include "host/instance.h"
#include "host/records.h"
#include "pkg/plugin/client/quarn_client.h"
#include "pkg/plugin/datasource/limiter.h"
#include "pkg/plugin/fields/logs_frame.h"
#include "pkg/plugin/typed_query/typed_query.h"

namespace quarnix {

// The query text of the health check's search (sent without pragmas).
inline constexpr std::string_view kHealthCheckQuery = "from siem.tollmark.web.activity select eventdate limit 1";

class Datasource final : public Instance, public QueryDataHandler, public CheckHealthHandler, public Disposer {
 public:
  Datasource(std::unique_ptr<QuarnClient> client, Logger logger, InstanceSettings settings, int64_t maxConcurrency,
             LogColumnNames log_columns = {});

  QueryDataHandler* AsQueryDataHandler() override { return this; }
  CheckHealthHandler* AsCheckHealthHandler() override { return this; }
  Disposer* AsDisposer() override { return this; }

  // Runs the request's queries concurrently, in request order as slots come
  // free, and returns one result per reference ID (the result stored last
  // wins for a repeated ID). Never fails as a whole.
  Result<HostQueryResponse> QueryData(const Context& ctx, const HostQueryRequest& req) override;

  // One search over the last 2 seconds with kHealthCheckQuery. On failure the
  // status is error with "error executing health check", and *error is the
  // search error.
  HealthResult CheckHealth(const Context& ctx, const HealthRequest& req, Error* error) override;

  // Closes the client's connections: the idle ones at once, the others when
  // their searches end (QuarnClient::Retire). The instance still answers
  // calls that obtained it earlier.
  void Dispose() override;

  // The work of one query; `user` may be null.
  QueryResult query(const Context& ctx, const RequestContext& pluginContext, const HostUser* user,
                    const HostQuery& query) const;

  // The pragma text of a query: its component (the query's own pragma, else
  // the data source's default), the plugin version and the user's e-mail.
  // Fails when the query's "pragma" is not text.
  Result<std::string> getPragma(const BackendQuery& query, std::string_view pluginVersion,
                                std::string_view email) const;

  const QuarnClient& client() const { return *client_; }
  const Limiter& semaphore() const { return semaphore_; }
  const InstanceSettings& settings() const { return settings_; }

 private:
  const std::unique_ptr<QuarnClient> client_;
  const Logger logger_;
  const InstanceSettings settings_;
  const LogColumnNames log_columns_;  // the settings' choice of the logs format's columns
  mutable Limiter semaphore_;
};

// The instance factory: loads the settings (logging "initializting
// datasource" with their JSON form, or null when they do not load), creates
// the client and the limiter. Fails with "error loading plugin settings: ..."
// or "error creating quarn platform client: ...". The context is not used.
Result<std::shared_ptr<Instance>> NewDatasource(const Context& ctx, const InstanceSettings& settings);

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_DATASOURCE_DATASOURCE_H_
