/*
 * Turns sampling strategies fetched over HTTP into Sampler objects and swaps them in while other
 * threads take decisions. A round of Refresh runs StrategyUrl, Fetch and ParseSamplingStrategy,
 * then stores the resulting sampler, or the fallback, in current_ under mu_. Network and parsing
 * work happens before that lock is taken, so a slow endpoint does not hold up ShouldSample.
 * Deciding threads copy the shared pointer under mu_ and ask the copy after releasing it, so a
 * replaced sampler lives until its last caller is done.
 */
#include "diagnostics/tracing/remote_sampler.h"

#include <curl/curl.h>

#include <map>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "diagnostics/log.h"

namespace quarnix::tracing {

namespace {

// How long one fetch of the strategy may take.
constexpr long kFetchTimeoutMs = 10000;
// Operations given a lower-bound bucket of their own beyond those the
// strategy names; the rest share the default probability alone.
constexpr size_t kMaxOperations = 256;

// Also nullptr when `object` is no object, so lookups can be chained without type checks. A member
// holding JSON null is found and returned, which is why callers test IsNull() separately. The
// result points into `object`.
const JsonValue* Member(const JsonValue& object, std::string_view key) {
  const JsonObject* members = object.AsObject();
  if (members == nullptr) return nullptr;
  auto it = members->find(key);
  return it == members->end() ? nullptr : &it->second;
}

// The number at `outer`.`inner`; an error naming the path when it is missing
// or not a number.
Result<double> NumberAt(const JsonValue& document, std::string_view outer, std::string_view inner) {
  const JsonValue* object = Member(document, outer);
  const JsonValue* value = object != nullptr ? Member(*object, inner) : nullptr;
  const double* number = value != nullptr ? value->AsNumber() : nullptr;
  if (number == nullptr) return Error::New(StrCat("strategy without a number at ", outer, ".", inner));
  return *number;
}

// Unlike NumberAt, treats a value of the wrong kind like a missing one: both give `otherwise` and
// no error.
double NumberOr(const JsonValue& object, std::string_view key, double otherwise) {
  const JsonValue* value = Member(object, key);
  const double* number = value != nullptr ? value->AsNumber() : nullptr;
  return number != nullptr ? *number : otherwise;
}

// Per operation: its ratio, else the default probability; failing that, a
// token of the operation's lower-bound bucket.
class PerOperationSampler final : public Sampler {
 public:
  PerOperationSampler(double default_ratio, double lower_bound, std::map<std::string, double, std::less<>> ratios,
                      RateLimitingSampler::NowFunction now)
      : default_ratio_(default_ratio), lower_bound_(lower_bound), ratios_(std::move(ratios)), now_(std::move(now)) {}

  bool ShouldSample(const SamplingInput& input) override {
    auto ratio = ratios_.find(input.name);
    // Unnamed operations use the default. Ratios are not range-checked when parsed;
    // TraceIdRatioSamples takes 1 and above as all, 0 and below or NaN as none.
    const bool by_ratio = TraceIdRatioSamples(input.trace_id, ratio != ratios_.end() ? ratio->second : default_ratio_);
    RateLimitingSampler* bucket = BucketFor(input.name);
    // No lower bound is set or the bucket table is full: the ratio decides alone.
    if (bucket == nullptr) return by_ratio;
    // A trace sampled by ratio counts against the lower bound too.
    const bool token = bucket->TakeToken();
    // The token was taken beforehand, so the short-circuit here cannot skip it.
    return by_ratio || token;
  }

  std::string Description() const override {
    return StrCat("PerOperationSampler{default:", FormatNumber(default_ratio_),
                  ",lowerBound:", FormatNumber(lower_bound_), ",operations:", ratios_.size(), "}");
  }

 private:
  static std::string FormatNumber(double v) {
    std::string out;
    LogValue(v).AppendText(out);
    return out;
  }

  // Finds or creates the bucket of `name`. mu_ covers the map only; the caller takes its token
  // after the return, under the bucket's own lock.
  RateLimitingSampler* BucketFor(std::string_view name) {
    // Written as a negation so that NaN counts as no lower bound, like 0.
    if (!(lower_bound_ > 0)) return nullptr;
    MutexLock lock(mu_);
    auto it = buckets_.find(name);
    if (it != buckets_.end()) return it->second.get();
    // Keeps memory bounded when span names vary without end. With 3 operations in the strategy the
    // table holds 259 buckets, and a further name gets nullptr.
    if (buckets_.size() >= kMaxOperations + ratios_.size()) return nullptr;
    // A new bucket starts full, so the first span of a new operation is sampled even at ratio 0.
    auto bucket = std::make_unique<RateLimitingSampler>(lower_bound_, now_);
    RateLimitingSampler* raw = bucket.get();
    buckets_.emplace(std::string(name), std::move(bucket));
    return raw;
  }

  const double default_ratio_;
  const double lower_bound_;
  const std::map<std::string, double, std::less<>> ratios_;
  const RateLimitingSampler::NowFunction now_;
  Mutex mu_;
  // Entries are never erased, which keeps the raw pointers from BucketFor valid as long as this
  // sampler lives.
  std::map<std::string, std::unique_ptr<RateLimitingSampler>, std::less<>> buckets_ GUARDED_BY(mu_);
};

// A missing or null perOperationStrategies gives an empty table, so the defaults cover every
// operation. One malformed entry refuses the whole strategy instead of being skipped.
Result<std::shared_ptr<Sampler>> PerOperation(const JsonValue& operations,
                                              const RateLimitingSampler::NowFunction& now) {
  if (!operations.IsObject()) return Error::New("strategy with an operationSampling that is not an object");
  std::map<std::string, double, std::less<>> ratios;
  if (const JsonValue* list = Member(operations, "perOperationStrategies"); list != nullptr && !list->IsNull()) {
    const JsonArray* entries = list->AsArray();
    if (entries == nullptr) return Error::New("strategy with a perOperationStrategies that is not a list");
    for (const JsonValue& entry : *entries) {
      const JsonValue* name = Member(entry, "operation");
      if (name == nullptr || !name->IsString()) return Error::New("per-operation strategy without an operation");
      Result<double> rate = NumberAt(entry, "probabilisticSampling", "samplingRate");
      if (!rate.ok()) return rate.error();
      // When an operation is listed twice, the later entry wins.
      ratios[*name->AsString()] = *rate;
    }
  }
  return std::shared_ptr<Sampler>(std::make_shared<PerOperationSampler>(
      NumberOr(operations, "defaultSamplingProbability", 0),
      NumberOr(operations, "defaultLowerBoundTracesPerSecond", 0), std::move(ratios), now));
}

// libcurl hands over the body in pieces, so each is appended. Returning any count but the full one
// would make the transfer fail.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The body of a 200 answer to a GET of `url`.
Result<std::string> Fetch(const std::string& url) {
  // Shared by all samplers in the process: the global set-up must be done once, before the first
  // handle is created, whichever thread fetches first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Error::New("cannot create an HTTP handle");
  std::string body;
  // Zeroed so that an empty buffer after a failure means libcurl left no detail; the general text
  // for the code is used then.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not suit a process with several
  // threads. The option is read as a long, hence 1L.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kFetchTimeoutMs);
  // A URL of another scheme, such as file:, fails the transfer.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  // Must come before the cleanup, which frees the handle. The status stays 0 when no answer came.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) return Error::New(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
  // Redirects are not followed, so a 302 ends here as well. The body is cut to 200 bytes to keep
  // the log line short.
  if (status != 200) return Error::New(StrCat("status ", status, ": ", body.substr(0, 200)));
  return body;
}

}  // namespace

Result<std::shared_ptr<Sampler>> ParseSamplingStrategy(std::string_view json,
                                                       const RateLimitingSampler::NowFunction& now) {
  Result<JsonValue> document = ParseJson(json);
  if (!document.ok()) return document.error();
  if (!document->IsObject()) return Error::New("strategy that is not a JSON object");
  // Checked first: a document with operationSampling is per-operation whatever its strategyType
  // says. A null one counts as absent.
  if (const JsonValue* operations = Member(*document, "operationSampling");
      operations != nullptr && !operations->IsNull()) {
    return PerOperation(*operations, now);
  }
  const JsonValue* type = Member(*document, "strategyType");
  // A missing strategyType means probabilistic. A null one is present but neither string nor
  // number, so it is refused as unknown below.
  const bool probabilistic = type == nullptr || (type->IsString() && *type->AsString() == "PROBABILISTIC") ||
                             (type->IsNumber() && *type->AsNumber() == 0);
  const bool rate_limiting = type != nullptr && ((type->IsString() && *type->AsString() == "RATE_LIMITING") ||
                                                 (type->IsNumber() && *type->AsNumber() == 1));
  if (rate_limiting) {
    Result<double> rate = NumberAt(*document, "rateLimitingSampling", "maxTracesPerSecond");
    if (!rate.ok()) return rate.error();
    return std::shared_ptr<Sampler>(std::make_shared<RateLimitingSampler>(*rate, now));
  }
  // `type` cannot be nullptr here, since a missing one counts as probabilistic.
  if (!probabilistic) return Error::New(StrCat("unknown strategyType ", type->ToJson()));
  Result<double> ratio = NumberAt(*document, "probabilisticSampling", "samplingRate");
  if (!ratio.ok()) return ratio.error();
  return std::shared_ptr<Sampler>(TraceIdRatioSampler(*ratio));
}

std::string StrategyUrl(std::string_view url, std::string_view service) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = StrCat(url, "?service=");
  // Unsigned, because a negative char would give a negative index into kHex for bytes from 0x80
  // up.
  for (unsigned char c : service) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High four bits first, then the low four: '/' is 0x2F and becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Relies on the declaration order options_, fallback_, current_: each initializer reads the member
// before it, and `options` itself has already been moved from.
RemoteSampler::RemoteSampler(RemoteSamplerOptions options)
    : options_(std::move(options)), fallback_(TraceIdRatioSampler(options_.fallback_ratio)), current_(fallback_) {}

void RemoteSampler::Start() {
  poller_ = std::jthread([this](std::stop_token stop) { Poll(std::move(stop)); });
}

RemoteSampler::~RemoteSampler() { Stop(); }

void RemoteSampler::Stop() {
  // Ends the wait in Poll at once; a running fetch is waited for by the join. Before Start() the
  // thread is empty, so both steps do nothing.
  poller_.request_stop();
  if (poller_.joinable()) poller_.join();
}

std::shared_ptr<Sampler> RemoteSampler::Current() const {
  MutexLock lock(mu_);
  return current_;
}

// The temporary shared pointer lives until the call returns, so Refresh may replace the strategy
// meanwhile.
bool RemoteSampler::ShouldSample(const SamplingInput& input) { return Current()->ShouldSample(input); }

std::string RemoteSampler::Description() const { return StrCat("JaegerRemoteSampler{", Current()->Description(), "}"); }

Error RemoteSampler::Refresh() {
  Result<std::string> body = Fetch(StrategyUrl(options_.url, options_.service));
  // A fetch error is carried over as a strategy error, so both kinds of failure take the same path
  // below.
  Result<std::shared_ptr<Sampler>> strategy =
      body.ok() ? ParseSamplingStrategy(*body, options_.now) : Result<std::shared_ptr<Sampler>>(body.error());
  MutexLock lock(mu_);
  // A failure brings back the fallback, not the last strategy that worked.
  current_ = strategy.ok() ? *strategy : fallback_;
  return strategy.ok() ? Error() : strategy.error();
}

void RemoteSampler::Poll(std::stop_token stop) {
  // Linux allows 15 characters in a thread name; this one has 14.
  pthread_setname_np(pthread_self(), "remote-sampler");
  while (!stop.stop_requested()) {
    if (Error error = Refresh()) {
      WritePlainLogLine(
          StrCat("tracing: cannot fetch the sampling strategy from ", options_.url, ": ", error.message()));
    }
    // Guards no data: the wait needs a lock to release, and nothing else uses this one.
    Mutex wait_mu;
    MutexLock lock(wait_mu);
    // The predicate is always false, so a spurious wake-up does not cut the wait short; only the
    // interval or a stop request ends it. The interval counts from the end of a fetch, so the time
    // a fetch takes adds to it.
    wake_.wait_for(lock, stop, options_.interval, [] { return false; });
  }
}

}  // namespace quarnix::tracing
