// QueryData and the work of one query.
#include <deque>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/time.h"
#include "base/trace_events.h"
#include "pkg/plugin/datasource/datasource.h"
#include "pkg/plugin/fields/answer_reader.h"
#include "pkg/plugin/fields/logs_frame.h"
#include "pkg/plugin/fields/metrics_frame.h"
#include "pkg/plugin/fields/series_frame.h"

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
  Mutex mu;
  HostQueryResponse response GUARDED_BY(mu);

  void Store(const std::string& refId, QueryResult result) {
    MutexLock lock(mu);
    response[refId] = std::move(result);
  }
};

// The stack of a fan-out thread. A query needs far less than the default
// (the size of the process's stack, often 8 MiB): the deepest part is
// reading the query's JSON at its greatest nesting. The C library keeps
// stacks of finished threads up to a total of 40 MiB and gives them to new
// threads; at this size the threads of a wide fan-out fit there, instead of
// being mapped and unmapped, and first touched, for every call.
// Instrumented builds make every frame far larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kWorkerStackBytes = size_t{16} << 20;
#else
constexpr size_t kWorkerStackBytes = size_t{512} << 10;
#endif

// The most threads one call starts: with the calling thread, a call runs at
// most 64 of its queries at once, however high the instance's limit.
constexpr size_t kMaxWorkersPerCall = 63;

// Runs the queries of one QueryData call under the instance's limiter.
//
// Slots are asked for in request order, and the next query asks as soon as
// the previous one was admitted, as one waiting caller per query would. A
// queued request blocks no thread: the limiter calls back when it is granted
// or refused, and the callback asks for the following query. An admitted
// query is run by a thread of the call that is about to look for work (one
// that has just finished a query, or the calling thread), else by an idle
// thread of the call, else by a new one, up to kMaxWorkersPerCall; beyond
// that it waits, holding its slot, for one of the call's threads. So a call
// whose queries come one after another through a limit of 1 runs them all on
// the calling thread, the threads never outnumber the slots the call holds
// nor kMaxWorkersPerCall, and no thread outlives the call: Run() returns
// once every query has its result and every slot is given back, and joins
// the threads.
class Fanout : public std::enable_shared_from_this<Fanout> {
 public:
  using Task = std::function<void(const HostQuery&)>;

  // `run` does the work of one admitted query and stores its result;
  // `refuse` stores the result of a query that got no slot. Both must not
  // throw. `limiter`, `ctx`, `queries` and the tasks must outlive Run().
  Fanout(Limiter& limiter, const Context& ctx, const std::vector<HostQuery>& queries, Task run, Task refuse)
      : limiter_(limiter),
        ctx_(ctx),
        queries_(queries),
        count_(queries.size()),
        run_(std::move(run)),
        refuse_(std::move(refuse)) {}

  void Run() {
    MutexLock lock(mu_);
    ++looking_;  // this thread takes work once the first slots are asked for
    lock.unlock();
    Ask();
    lock.lock();
    Participate(lock);
    std::vector<Thread> threads;
    threads.swap(threads_);
    lock.unlock();
    for (Thread& t : threads) t.Join();
  }

 private:
  // Asks for slots for the following queries until one has to wait. Only one
  // thread asks at a time: the role passes to the callback of a queued
  // request. Touches nothing of the request once every query is asked for,
  // since by then the call may have returned.
  void Ask() {
    while (next_ < count_) {
      const size_t i = next_++;
      // The callback of a queued request is the next to ask, so its query
      // is the one before next_. (It holds only the call, small enough for
      // std::function to keep in place.)
      switch (limiter_.Enqueue(ctx_, 1, [self = shared_from_this()](bool granted) {
        const size_t queued = self->next_ - 1;
        if (granted) {
          self->Admit(queued);
        } else {
          self->Refuse(queued);
        }
        self->Ask();
      })) {
        case Limiter::Admission::kGranted: Admit(i); break;
        case Limiter::Admission::kRefused: Refuse(i); break;
        case Limiter::Admission::kQueued: return;
      }
    }
  }

  void Admit(size_t i) {
    MutexLock lock(mu_);
    admitted_.push_back(i);
    // Every admitted query needs a thread that will look for it.
    while (admitted_.size() > looking_) {
      if (idle_ > 0) {
        --idle_;
        ++wakeups_;
        ++looking_;
        cv_.notify_one();
        continue;
      }
      // At the most threads, or with no thread to be had, the call's busy
      // threads take the query when they finish theirs.
      if (threads_.size() == kMaxWorkersPerCall) break;
      Result<Thread> worker = Thread::Start({"query-worker", kWorkerStackBytes}, [self = shared_from_this()] {
        MutexLock lock(self->mu_);
        self->Participate(lock);
      });
      if (!worker.ok()) break;
      threads_.push_back(std::move(worker).value());
      ++looking_;
    }
  }

  void Refuse(size_t i) {
    refuse_(queries_[i]);
    MutexLock lock(mu_);
    ResolvedLocked();
  }

  void ResolvedLocked() REQUIRES(mu_) {
    if (++resolved_ == count_) cv_.notify_all();
  }

  // Runs admitted queries until every query of the call has its result.
  // The thread is counted in looking_ on entry. `lock` holds mu_, which is
  // given back around each query (through mu_ itself, which the analysis
  // follows) and held again on return.
  void Participate(MutexLock& lock) REQUIRES(mu_) {
    for (;;) {
      --looking_;
      if (!admitted_.empty()) {
        const size_t i = admitted_.front();
        admitted_.pop_front();
        mu_.unlock();
        run_(queries_[i]);
        mu_.lock();
        ++looking_;  // queries that the release admits are left to this thread
        mu_.unlock();
        limiter_.Release();
        mu_.lock();
        ResolvedLocked();
        continue;
      }
      if (resolved_ == count_) return;
      ++idle_;
      {
        // Waiting for the limiter to admit a query, or for the last ones.
        TraceScope trace("limiter wait");
        cv_.wait(lock, [&]() REQUIRES(mu_) { return wakeups_ > 0 || resolved_ == count_; });
      }
      if (wakeups_ == 0) return;  // finished
      --wakeups_;
    }
  }

  Limiter& limiter_;
  const Context& ctx_;
  const std::vector<HostQuery>& queries_;
  const size_t count_;
  const Task run_;
  const Task refuse_;
  size_t next_ = 0;  // the next query to ask a slot for; see Ask()

  Mutex mu_;
  CondVar cv_;
  std::deque<size_t> admitted_ GUARDED_BY(mu_);  // holding a slot, not yet taken
  size_t looking_ GUARDED_BY(mu_) = 0;           // threads about to take an admitted query
  size_t idle_ GUARDED_BY(mu_) = 0;              // threads waiting for work, not yet woken
  size_t wakeups_ GUARDED_BY(mu_) = 0;           // wake-ups handed to idle threads
  size_t resolved_ GUARDED_BY(mu_) = 0;          // queries with a result and no slot held
  std::vector<Thread> threads_ GUARDED_BY(mu_);
};

}  // namespace

Result<HostQueryResponse> Datasource::QueryData(const Context& ctx, const HostQueryRequest& req) {
  const HostUser* user = req.pluginContext.user ? &*req.pluginContext.user : nullptr;
  auto run = [&](const HostQuery& q) {
    try {
      return query(ctx, req.pluginContext, user, q);
    } catch (const std::exception& e) {
      // A fault in one query ends only that query.
      return Failed(500, StrCat("internal error: ", e.what()));
    }
  };
  // The usual call of a panel: one query, and a slot free without waiting
  // (which also means that nobody waits before it). It runs here, as the
  // fan-out would run it, without the fan-out's machinery.
  if (req.queries.size() == 1 && !ctx.Done() && semaphore_.TryAcquire()) {
    const HostQuery& q = req.queries.front();
    QueryResult result = run(q);
    semaphore_.Release();
    HostQueryResponse response;
    response.emplace(q.refId, std::move(result));
    return response;
  }

  ResponseCollector collected;
  auto fanout = std::make_shared<Fanout>(
      semaphore_, ctx, req.queries, [&](const HostQuery& q) { collected.Store(q.refId, run(q)); },
      [&](const HostQuery& q) { collected.Store(q.refId, Failed(500, "error waiting for a concurrency slot")); });
  fanout->Run();
  MutexLock lock(collected.mu);  // every query has stored its result
  return std::move(collected.response);
}

QueryResult Datasource::query(const Context&, const RequestContext& pluginContext, const HostUser* user,
                              const HostQuery& q) const {
  TraceScope trace("query");
  const int64_t from = UnixMillis(q.timeRange.from);
  const int64_t to = UnixMillis(q.timeRange.to);
  Result<BackendQuery> typed = NewTypedQuery(q);
  if (!typed.ok()) return Failed(400, StrCat("json unmarshal error: ", typed.error().message()));
  Result<QueryFormat> format = typed->Format();
  if (!format.ok()) return Failed(400, format.error().message());
  if (!typed->HasQueryText()) return QueryResult();
  Result<std::string> text = typed->QueryText();
  if (!text.ok()) return Failed(400, StrCat("json unmarshal error: ", text.error().message()));

  DefaultLogger().Info("Executing query", {"query", *text});

  Result<std::string> pragma = getPragma(*typed, pluginContext.pluginVersion, user ? user->email : "");
  if (!pragma.ok()) return Failed(400, StrCat("json unmarshal error: ", pragma.error().message()));
  const SearchRequest search = NewSearchRequest(from, to, *text, *pragma);
  Result<SearchAnswer> answer = client_->Search(search);
  if (!answer.ok()) return Failed(500, StrCat("remote request error: ", answer.error().message()));

  // An answer of the usual form is read straight into the frame; any other
  // is decoded and converted the general way, which gives the same frame or
  // the error it deserves.
  TraceScope conversion("conversion");
  // The other formats are built from the table, and leave out what was null.
  NullCells nulls;
  NullCells* const kept_nulls = *format == QueryFormat::kTable ? nullptr : &nulls;
  Result<std::unique_ptr<Frame>> frame = ReadMetricsFrame("metrics", answer->body, q.refId, kept_nulls);
  if (!frame.ok()) return Failed(500, frame.error().message());
  if (*frame == nullptr) {
    Result<QueryResponse> response = answer->Decode();
    if (!response.ok()) return Failed(500, StrCat("remote request error: ", response.error().message()));
    answer->body.Release();  // the decoded answer no longer refers to it
    frame = metricsFrame("metrics", *response, q.refId, kept_nulls);
    if (!frame.ok()) return Failed(500, frame.error().message());
    // A row shorter than the columns leaves the fields of different lengths;
    // such a frame cannot reach the host, and only this query fails for it.
    if (Result<size_t> rows = (*frame)->CheckLengths(); !rows.ok()) return Failed(500, rows.error().message());
  }
  // The frames of the other formats are built from the table alone: the
  // answer's pages can serve them.
  if (*format != QueryFormat::kTable) answer->body.Release();
  QueryResult result;
  switch (*format) {
    case QueryFormat::kTable: result.frames.push_back(std::move(*frame)); break;
    case QueryFormat::kLogs: {
      Result<std::unique_ptr<Frame>> logs = LogsFrame("logs", std::move(*frame), nulls, log_columns_, search.Query);
      // An answer that has no log lines to show is a query that does not
      // fit the format.
      if (!logs.ok()) return Failed(400, logs.error().message());
      result.frames.push_back(std::move(*logs));
      break;
    }
    case QueryFormat::kTimeSeries: {
      Result<std::vector<std::unique_ptr<Frame>>> series = SeriesFrames(**frame, nulls, search.Query);
      if (!series.ok()) return Failed(400, series.error().message());
      result.frames = std::move(*series);
      break;
    }
  }
  return result;
}

}  // namespace quarnix
