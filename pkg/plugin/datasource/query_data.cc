// QueryData and the work of one query.
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "pkg/plugin/datasource/datasource.h"
#include "pkg/plugin/fields/metrics_frame.h"

namespace quarnix {

namespace {

QueryResult Failed(int status, std::string message) {
  QueryResult result;
  result.status = status;
  result.error = Error::New(std::move(message));
  return result;
}

// The response of one call and the lock that serialises its writers.
struct ResponseCollector {
  std::mutex mu;
  HostQueryResponse response;  // guarded by mu

  void Store(const std::string& refId, QueryResult result) {
    std::lock_guard<std::mutex> lock(mu);
    response[refId] = std::move(result);
  }
};

}  // namespace

Result<HostQueryResponse> Datasource::QueryData(const Context& ctx, const HostQueryRequest& req) {
  ResponseCollector collected;
  const HostUser* user = req.pluginContext.user ? &*req.pluginContext.user : nullptr;
  // One thread per admitted query; every thread holds a slot, so no more
  // threads run than searches are admitted. Leaving the scope joins them.
  std::vector<std::jthread> tasks;
  tasks.reserve(req.queries.size());
  for (const HostQuery& q : req.queries) {
    if (!semaphore_.Acquire(ctx).ok()) {
      collected.Store(q.refId, Failed(500, "error waiting for a concurrency slot"));
      continue;
    }
    auto task = [this, &ctx, &req, user, &collected](HostQuery own) {
      QueryResult result;
      try {
        result = query(ctx, req.pluginContext, user, own);
      } catch (const std::exception& e) {
        // A fault in one query ends only that query.
        result = Failed(500, StrCat("internal error: ", e.what()));
      }
      collected.Store(own.refId, std::move(result));
      semaphore_.Release();
    };
    try {
      tasks.emplace_back(task, q);
    } catch (const std::system_error&) {
      task(q);  // no thread to be had: run the query here rather than drop it
    }
  }
  tasks.clear();
  return std::move(collected.response);
}

QueryResult Datasource::query(const Context&, const RequestContext& pluginContext, const HostUser* user,
                              const HostQuery& q) const {
  const int64_t from = UnixMillis(q.timeRange.from);
  const int64_t to = UnixMillis(q.timeRange.to);
  Result<BackendQuery> typed = NewTypedQuery(q);
  if (!typed.ok()) return Failed(400, StrCat("json unmarshal error: ", typed.error().message()));
  if (!typed->HasQueryText()) return QueryResult();
  Result<std::string> text = typed->QueryText();
  if (!text.ok()) return Failed(400, StrCat("json unmarshal error: ", text.error().message()));

  DefaultLogger().Info("Executing query", {"query", *text});

  Result<std::string> pragma = getPragma(*typed, pluginContext.pluginVersion, user ? user->email : "");
  if (!pragma.ok()) return Failed(400, StrCat("json unmarshal error: ", pragma.error().message()));
  const SearchRequest search = NewSearchRequest(from, to, *text, *pragma);
  Result<QueryResponse> response = client_->SearchRequest(search);
  if (!response.ok()) return Failed(500, StrCat("remote request error: ", response.error().message()));

  Result<std::unique_ptr<Frame>> frame = metricsFrame("metrics", *response, q.refId);
  if (!frame.ok()) return Failed(500, frame.error().message());
  QueryResult result;
  result.frames.push_back(std::move(*frame));
  return result;
}

}  // namespace quarnix
