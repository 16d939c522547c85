// QueryData and the work of one query.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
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

// The threads of one QueryData call. Every admitted query holds a limiter
// slot until its result is stored. A query goes to an idle thread of the
// call when there is one, else to a new thread; a thread that has finished
// its query takes the next admitted query of the same call. So the threads
// never outnumber the slots the call holds, and a call with many queries
// does not pay a thread start for each (starting a thread costs about as
// much as a search on a loopback connection). Finish() (or the destructor) waits
// for every submitted query and joins the threads; none outlives the call.
class CallThreads {
 public:
  explicit CallThreads(std::function<void(const HostQuery&)> run) : run_(std::move(run)) {}
  ~CallThreads() { Finish(); }

  // Runs a copy of `query` on a thread of the call.
  void Submit(const HostQuery& query) {
    std::unique_lock<std::mutex> lock(mu_);
    pending_.push_back(query);
    if (pending_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    lock.unlock();
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had: run a waiting query here rather than drop it.
      lock.lock();
      if (pending_.empty()) return;
      HostQuery next = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      run_(next);
    }
  }

  // Runs a copy of `query` on the calling thread.
  void RunHere(const HostQuery& query) {
    HostQuery own = query;
    run_(own);
  }

  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    threads_.clear();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!pending_.empty()) {
        HostQuery query = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        run_(query);
        lock.lock();
        continue;
      }
      if (closing_) return;
      ++idle_;
      cv_.wait(lock, [&] { return !pending_.empty() || closing_; });
      --idle_;
    }
  }

  const std::function<void(const HostQuery&)> run_;
  std::vector<std::jthread> threads_;  // used by the calling thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<HostQuery> pending_;  // guarded by mu_: admitted, not yet taken
  size_t idle_ = 0;                // guarded by mu_: threads waiting for a query
  bool closing_ = false;           // guarded by mu_
};

}  // namespace

Result<HostQueryResponse> Datasource::QueryData(const Context& ctx, const HostQueryRequest& req) {
  ResponseCollector collected;
  const HostUser* user = req.pluginContext.user ? &*req.pluginContext.user : nullptr;
  CallThreads threads([&](const HostQuery& q) {
    QueryResult result;
    try {
      result = query(ctx, req.pluginContext, user, q);
    } catch (const std::exception& e) {
      // A fault in one query ends only that query.
      result = Failed(500, StrCat("internal error: ", e.what()));
    }
    collected.Store(q.refId, std::move(result));
    semaphore_.Release();
  });
  for (size_t i = 0; i < req.queries.size(); ++i) {
    const HostQuery& q = req.queries[i];
    if (!semaphore_.Acquire(ctx).ok()) {
      collected.Store(q.refId, Failed(500, "error waiting for a concurrency slot"));
      continue;
    }
    if (i + 1 == req.queries.size()) {
      // Nothing is left to admit, so this thread would only wait: it runs
      // the last query itself (a one-query call starts no thread at all).
      threads.RunHere(q);
    } else {
      threads.Submit(q);
    }
  }
  threads.Finish();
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
