/*
 * Builds a complete tracing stack aimed at a test's collector, puts it in the process-wide slot
 * and takes it out again at the end of the scope. The object holds no state of its own: Flush
 * finds the processor through GlobalTracing(), so it needs the tracing still installed.
 */
#include "diagnostics/tracing/testing/scoped_tracing.h"

#include <gtest/gtest.h>

namespace quarnix::tracing::testing {

ScopedTracing::ScopedTracing(const FakeCollector& collector, std::shared_ptr<Sampler> root,
                             const std::string& propagation) {
  OtlpExporterOptions options;
  options.address = collector.address();
  std::vector<Attribute> resource = {{"service.name", std::string("quarnix-datasource")}};
  auto exporter = OtlpExporter::New(options, resource).value();
  auto processor = std::make_shared<BatchSpanProcessor>(std::move(exporter), BatchOptions{});
  auto propagator = NewPropagator(propagation);
  EXPECT_TRUE(propagator.ok()) << propagator.error().message();
  InstallTracing(std::make_unique<Tracing>("quarnix-datasource", "1.0.0-test", std::move(root), SpanLimits{},
                                           std::move(processor), std::move(propagator).value()));
}

ScopedTracing::~ScopedTracing() {
  // Uninstalling comes first, so code that asks GlobalTracing() from here on gets nullptr while
  // the queue drains.
  if (std::unique_ptr<Tracing> tracing = InstallTracing(nullptr)) {
    (void)tracing->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
}

void ScopedTracing::Flush() const {
  const Error error =
      GlobalTracing()->processor().ForceFlush(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  EXPECT_TRUE(error.ok()) << error.message();
}

}  // namespace quarnix::tracing::testing
