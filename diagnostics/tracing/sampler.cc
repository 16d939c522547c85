/*
 * Decides which traces are kept, by a constant, a ratio of the trace ID, a token bucket or the
 * parent's flag. ParentBased wraps another sampler and asks it only about spans without a parent.
 * The constant and ratio samplers hold one const value and need no lock, while the token bucket
 * changes under mu_.
 */
#include "diagnostics/tracing/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quarnix::tracing {

namespace {

class ConstSampler final : public Sampler {
 public:
  explicit ConstSampler(bool sample) : sample_(sample) {}
  bool ShouldSample(const SamplingInput&) override { return sample_; }
  std::string Description() const override { return sample_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  const bool sample_;
};

std::string FormatG(const char* pattern, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}

class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double ratio) : ratio_(ratio) {}
  bool ShouldSample(const SamplingInput& input) override { return TraceIdRatioSamples(input.trace_id, ratio_); }
  std::string Description() const override { return FormatG("TraceIDRatioBased{%g}", ratio_); }

 private:
  const double ratio_;
};

class ParentBased final : public Sampler {
 public:
  explicit ParentBased(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}
  bool ShouldSample(const SamplingInput& input) override {
    // Returns before the root sampler is asked, so child spans use up no tokens.
    if (input.parent != nullptr) return input.parent->sampled();
    return root_->ShouldSample(input);
  }
  std::string Description() const override { return "ParentBased{root:" + root_->Description() + "}"; }

 private:
  std::shared_ptr<Sampler> root_;
};

}  // namespace

std::unique_ptr<Sampler> AlwaysOnSampler() { return std::make_unique<ConstSampler>(true); }
std::unique_ptr<Sampler> AlwaysOffSampler() { return std::make_unique<ConstSampler>(false); }
std::unique_ptr<Sampler> TraceIdRatioSampler(double ratio) { return std::make_unique<RatioSampler>(ratio); }
std::unique_ptr<Sampler> ParentBasedSampler(std::shared_ptr<Sampler> root) {
  return std::make_unique<ParentBased>(std::move(root));
}

bool TraceIdRatioSamples(const TraceId& trace_id, double ratio) {
  if (ratio >= 1) return true;
  if (!(ratio > 0)) return false;  // NaN included
  uint64_t tail = 0;
  for (size_t i = 8; i < 16; ++i) tail = tail << 8 | trace_id.bytes[i];
  // The ratio is below 1 here, so the product stays below 2^63 and fits. For 0.25 the bound is
  // 2^61, a quarter of the 63-bit range.
  const auto bound = static_cast<uint64_t>(ratio * 0x1p63);
  return (tail >> 1) < bound;
}

// The capacity is at least 1 because TakeToken needs a whole token: a bucket capped at 0.5 could
// never give one.
RateLimitingSampler::RateLimitingSampler(double rate, NowFunction now)
    : rate_(rate), max_tokens_(std::max(rate, 1.0)), now_(std::move(now)), tokens_(max_tokens_), last_fill_(now_()) {}

bool RateLimitingSampler::TakeToken() {
  MutexLock lock(mu_);
  // The clock is read only when no whole token is left. At rate 2, an empty bucket asked 500 ms
  // after its last refill gets 2 * 0.5 = 1 token.
  if (tokens_ < 1) {
    const Clock::time_point now = now_();
    const double seconds = std::chrono::duration<double>(now - last_fill_).count();
    tokens_ = std::min(max_tokens_, tokens_ + rate_ * seconds);
    last_fill_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool RateLimitingSampler::ShouldSample(const SamplingInput&) { return TakeToken(); }

std::string RateLimitingSampler::Description() const { return FormatG("RateLimitingSampler{%g}", rate_); }

}  // namespace quarnix::tracing
