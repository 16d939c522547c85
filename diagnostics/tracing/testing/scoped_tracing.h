// Test support: the process's tracing, installed for the length of a scope
// and exporting to a FakeCollector, without going through the environment.
// Not thread-safe: one test installs one at a time.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_TESTING_SCOPED_TRACING_H_
#define QUARNIX_DIAGNOSTICS_TRACING_TESTING_SCOPED_TRACING_H_

#include <memory>
#include <string>

#include "diagnostics/tracing/testing/fake_collector.h"
#include "diagnostics/tracing/tracing.h"

namespace quarnix::tracing::testing {

class ScopedTracing {
 public:
  // Tracing to `collector` with `root` inside the parent-based rule (every
  // root span sampled by default) and the propagation list `propagation`.
  explicit ScopedTracing(const FakeCollector& collector, std::shared_ptr<Sampler> root = AlwaysOnSampler(),
                         const std::string& propagation = "");
  // Shuts the tracing down and uninstalls it.
  ~ScopedTracing();

  ScopedTracing(const ScopedTracing&) = delete;
  ScopedTracing& operator=(const ScopedTracing&) = delete;

  // Exports every span that has ended.
  void Flush() const;
};

}  // namespace quarnix::tracing::testing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_TESTING_SCOPED_TRACING_H_
