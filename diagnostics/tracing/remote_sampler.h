// RemoteSampler: the root sampler of the "remote" sampler type, which
// follows the sampling strategy that a Jaeger sampling endpoint serves.
//
// Its poller thread ("remote-sampler"), started by Start(), fetches the
// strategy at once and then every interval (60 s) with an HTTP GET of
//     <url>?service=<service name, URL-encoded>
// and applies what it receives, in Jaeger's JSON form:
//   {"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.25}}
//   {"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":5}}
//   {"operationSampling":{"defaultSamplingProbability":0.1,
//     "defaultLowerBoundTracesPerSecond":0.5,
//     "perOperationStrategies":[{"operation":"pluginv2.Data/QueryData",
//                                "probabilisticSampling":{"samplingRate":1}}]}}
// ("strategyType" may also be the number 0 or 1, as older endpoints send it).
// A probabilistic strategy is the trace-ID ratio rule; a rate-limiting one
// the token bucket of RateLimitingSampler; a per-operation one decides by
// the span's name: the operation's ratio (else the default probability),
// and failing that a token of the operation's lower-bound bucket, so each
// operation gets at least that many traces per second.
//
// Until the first strategy arrives, and whenever a fetch fails (no answer,
// a status other than 200, a document that is no strategy), the trace-ID
// ratio rule with the fallback ratio applies. A failed fetch is reported as
// a plain-text line on the log stream (WritePlainLogLine).
//
// Thread-safety: ShouldSample may be called from any thread while the
// poller replaces the strategy. The destructor stops and joins the poller;
// a fetch in progress ends within its 10 s limit.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_REMOTE_SAMPLER_H_
#define QUARNIX_DIAGNOSTICS_TRACING_REMOTE_SAMPLER_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"
#include "diagnostics/tracing/sampler.h"

namespace quarnix::tracing {

struct RemoteSamplerOptions {
  std::string url;
  std::string service;
  double fallback_ratio = 1.0;
  std::chrono::milliseconds interval = std::chrono::seconds(60);
  // The clock of the rate-limiting buckets.
  RateLimitingSampler::NowFunction now = &RateLimitingSampler::Clock::now;
};

// The sampler that a strategy document asks for; an error when the
// document is no strategy.
Result<std::shared_ptr<Sampler>> ParseSamplingStrategy(std::string_view json,
                                                       const RateLimitingSampler::NowFunction& now);

// `url` with "?service=" and the service name in the form of a URL query
// (letters, digits and "-_.~" as they are, a blank as "+", every other byte
// as %XX).
std::string StrategyUrl(std::string_view url, std::string_view service);

class RemoteSampler final : public Sampler {
 public:
  // Applies the fallback until Start() and the first fetch.
  explicit RemoteSampler(RemoteSamplerOptions options);
  ~RemoteSampler() override;

  RemoteSampler(const RemoteSampler&) = delete;
  RemoteSampler& operator=(const RemoteSampler&) = delete;

  bool ShouldSample(const SamplingInput& input) override;
  // "JaegerRemoteSampler{<the current strategy's description>}".
  std::string Description() const override;

  // Fetches the strategy now and applies it, or the fallback; what the
  // poller does every interval.
  Error Refresh();

  // Starts the poller; once.
  void Start();
  // Stops the poller; idempotent.
  void Stop();

 private:
  std::shared_ptr<Sampler> Current() const;
  void Poll(std::stop_token stop);

  const RemoteSamplerOptions options_;
  const std::shared_ptr<Sampler> fallback_;
  mutable Mutex mu_;
  std::shared_ptr<Sampler> current_ GUARDED_BY(mu_);
  // Not a CondVar: the wait between fetches ends at the thread's stop
  // request too, which only std::condition_variable_any takes.
  std::condition_variable_any wake_;
  std::jthread poller_;
};

}  // namespace quarnix::tracing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_REMOTE_SAMPLER_H_
