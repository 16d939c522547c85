/*
 * Drives tracing set-up, configuration reading and shutdown through environment variables, then
 * checks the returned error, the captured log records and the process-wide tracing object. Most
 * tests first fill in the variables, start a log capture, and then call the function under test,
 * so the capture holds the records of that call alone. SetupTracing leaves its result behind
 * GlobalTracing, which is shared by the whole process, so a test that calls it also holds a guard
 * that uninstalls it. Fake sampling and collector endpoints stand in for the network side, while
 * the readers for batch, limit, exporter and resource options are called directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/testing/eventually.h"
#include "base/testing/scoped_env.h"
#include "diagnostics/testing/log_capture.h"
#include "diagnostics/tracing/testing/fake_collector.h"
#include "diagnostics/tracing/tracing.h"

namespace quarnix::tracing {
namespace {

using namespace std::chrono_literals;
using quarnix::testing::ScopedEnv;
using ::testing::HasSubstr;

// A successful build result. Tests that need the fallback paths pass an Error in its place, since
// both travel through the same Result parameter.
const Result<BuildIdentity> kBuild = BuildIdentity{"quarnix-datasource", "1.0.0-beta.4"};

// Uninstalls whatever a test installed, after shutting it down.
struct InstalledTracing {
  // Tests declare this guard first, so it is destroyed last, after the log capture and the fake
  // endpoints. Its own shutdown records therefore cannot land in a capture that a test is still
  // checking.
  ~InstalledTracing() {
    // Installing null hands back the previous owner, which is null when set-up failed or left
    // tracing off; then there is nothing to shut down.
    if (std::unique_ptr<Tracing> tracing = InstallTracing(nullptr)) {
      (void)tracing->Shutdown(std::chrono::steady_clock::now() + 1s);
    }
  }
};

// Every variable of the plugin's own, unset unless given.
ScopedEnv& PluginEnv(ScopedEnv& env, std::optional<std::string> address, std::optional<std::string> type = {},
                     std::optional<std::string> param = {}, std::optional<std::string> propagation = {}) {
  // An absent optional unsets a variable, while "" sets it to an empty value, and the code under
  // test treats the two differently for the address. The remote URL is cleared on each call, so a
  // test that needs one must set it after calling this.
  return env.Set("GF_INSTANCE_OTLP_ADDRESS", address)
      .Set("GF_INSTANCE_OTLP_SAMPLER_TYPE", type)
      .Set("GF_INSTANCE_OTLP_SAMPLER_PARAM", param)
      .Set("GF_INSTANCE_OTLP_PROPAGATION", propagation)
      .Set("GF_INSTANCE_OTLP_SAMPLER_REMOTE_URL", std::nullopt);
}

TEST(TracingSetup, WithoutAnAddressVariableNothingIsReadOrWritten) {
  InstalledTracing cleanup;
  ScopedEnv env;
  // The two bogus values would leave a trace if they were read: the parameter alone would cause a
  // parse warning. The empty log below shows that reading stops at the missing address.
  PluginEnv(env, std::nullopt, "bogus", "bogus");
  LogCapture capture;
  EXPECT_TRUE(SetupTracing("quarnix-datasource", kBuild).ok());
  EXPECT_EQ(GlobalTracing(), nullptr);
  EXPECT_EQ(capture.Text(), "");
}

TEST(TracingSetup, AnEmptyAddressLeavesTracingOffButStillReadsTheParameter) {
  InstalledTracing cleanup;
  ScopedEnv env;
  // The address is set but empty, which is enough for the configuration to be read. The unset
  // parameter is then parsed as "" and warned about, but the bogus sampler type causes no error
  // because no sampler is made while tracing is off.
  PluginEnv(env, "", "bogus", std::nullopt);
  LogCapture capture;
  EXPECT_TRUE(SetupTracing("quarnix-datasource", kBuild).ok());
  EXPECT_EQ(GlobalTracing(), nullptr);
  const std::vector<LogRecord> records = capture.Records();
  // Stops the test here on a wrong count, because records[0] is read next; the captured text shows
  // what was logged instead.
  ASSERT_EQ(records.size(), 1u) << capture.Text();
  EXPECT_EQ(records[0].level(), "warn");
  EXPECT_EQ(records[0].message(), "Could not parse sampler param to float, defaulting to 1.0");
  EXPECT_EQ(records[0].String("samplerParam"), "");
  EXPECT_EQ(records[0].String("error"), R"(parsing "": invalid syntax)");
}

TEST(TracingSetup, SamplerParametersReadAsGoReadsFloats) {
  // Each entry pairs an input with its expected error, where "" means it parses. Underflow
  // (1e-400) is accepted but overflow (1e999) is refused, even though a literal inf is fine.
  // Surrounding spaces are not trimmed, and nan(1), a form strtod takes, is refused. That entry
  // needs the x delimiter because its text contains the sequence that would end a plain raw
  // string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", ""},
      {"0.25", ""},
      {"-2", ""},
      {"1e3", ""},
      {".5", ""},
      {"+0.5", ""},
      {"inf", ""},
      {"NaN", ""},
      {"0x1p-2", ""},
      {"1e-400", ""},
      {"", R"(parsing "": invalid syntax)"},
      {"abc", R"(parsing "abc": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"1 ", R"(parsing "1 ": invalid syntax)"},
      {"1,5", R"(parsing "1,5": invalid syntax)"},
      {"nan(1)", R"x(parsing "nan(1)": invalid syntax)x"},
      {"1e999", R"(parsing "1e999": value out of range)"},
  };
  for (const auto& [text, error] : cases) {
    Result<double> value = ParseSamplerParam(text);
    EXPECT_EQ(value.ok() ? "" : value.error().message(), error) << text;
  }
  // Hexadecimal form with a binary exponent: 1 times 2 to the power -2 is 0.25.
  EXPECT_EQ(*ParseSamplerParam("0x1p-2"), 0.25);
  // NaN compares unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(*ParseSamplerParam("NaN")));
}

TEST(TracingSetup, EveryStartUpFailureHasItsMessage) {
  struct Case {
    std::string address, type, param, propagation, message;
  };
  // The const sampler takes only 0 or 1, and its message prints the value with six decimals, so
  // 0.5 appears as 0.500000. The propagator list is split at commas without trimming, which is why
  // " jaeger" keeps its space and is refused while w3c before it passes. An empty sampler type is
  // accepted, so those rows reach the other checks.
  const std::vector<Case> cases = {
      {"127.0.0.1:4317", "const", "0.5", "",
       "new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be 0 or 1: 0.500000"},
      {"127.0.0.1:4317", "bogus", "1", "", "new trace provider: new otel SamplerType: invalid SamplerType type: bogus"},
      {"127.0.0.1:4317", "", "1", "w3c, jaeger",
       R"(new propagator format: unsupported OpenTelemetry propagator: " jaeger")"},
      {"collector", "", "1", "",
       R"(new trace provider: new otel exporter: collector address "collector" is not host:port)"},
      // The exporter is made before the sampler, the sampler before the propagator.
      {"collector", "bogus", "1", "b3",
       R"(new trace provider: new otel exporter: collector address "collector" is not host:port)"},
      {"127.0.0.1:4317", "bogus", "1", "b3",
       "new trace provider: new otel SamplerType: invalid SamplerType type: bogus"},
  };
  for (const Case& c : cases) {
    // The guard, environment and capture are made anew for each row, so no row sees the state or
    // log records of the one before.
    InstalledTracing cleanup;
    ScopedEnv env;
    PluginEnv(env, c.address, c.type, c.param, c.propagation);
    LogCapture capture;
    EXPECT_EQ(SetupTracing("quarnix-datasource", kBuild).message(), c.message);
    // A failed set-up must install nothing, even when the exporter and sampler were already made,
    // as in the propagator row.
    EXPECT_EQ(GlobalTracing(), nullptr);
    EXPECT_FALSE(capture.Find("Tracing enabled").has_value());
  }
}

TEST(TracingSetup, EnabledTracingSaysSoAndHowItIsConfigured) {
  InstalledTracing cleanup;
  testing::FakeSamplingEndpoint sampling;
  // The endpoint refuses to give a sampling strategy, yet set-up must still succeed: a remote
  // sampler does not depend on a good first answer.
  sampling.Answer(404, "");
  ScopedEnv env;
  PluginEnv(env, "127.0.0.1:4317", "remote", "0.25", "jaeger");
  // Must follow PluginEnv, which unsets this variable.
  env.Set("GF_INSTANCE_OTLP_SAMPLER_REMOTE_URL", sampling.url());
  LogCapture capture;
  ASSERT_TRUE(SetupTracing("quarnix-datasource", kBuild).ok());
  ASSERT_NE(GlobalTracing(), nullptr);
  const std::optional<LogRecord> enabled = capture.Find("Tracing enabled");
  ASSERT_TRUE(enabled.has_value());
  EXPECT_EQ(enabled->level(), "info");
  const std::optional<LogRecord> config = capture.Find("Tracing configuration");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->level(), "debug");
  EXPECT_EQ(config->String("propagation"), "jaeger");
  EXPECT_EQ(config->String("samplerType"), "remote");
  EXPECT_EQ(config->Number("samplerParam"), 0.25);
  EXPECT_EQ(config->String("samplerRemoteURL"), sampling.url());
  EXPECT_EQ(config->String("samplerRemoteServiceName"), "quarnix-datasource");
  // The request to the sampling endpoint may come after SetupTracing has returned, so it is waited
  // for. The assertion also guards the index into Targets() below.
  ASSERT_TRUE(quarnix::testing::Eventually([&] { return !sampling.Targets().empty(); }));
  EXPECT_EQ(sampling.Targets()[0], "/sampling?service=quarnix-datasource");
}

TEST(TracingSetup, WithoutBuildInformationTheRemoteServiceIsGrafanaPlugin) {
  InstalledTracing cleanup;
  ScopedEnv env;
  PluginEnv(env, "", "remote", "1");
  LogCapture capture;
  const Result<BuildIdentity> no_build = Error::New("no build info");
  // An empty address still yields a configuration, so the service name can be checked without
  // starting any tracing.
  const std::optional<TracingConfig> config = ReadTracingConfig(no_build);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->sampler_remote_service_name, "grafana-plugin");
  const std::optional<LogRecord> warning = capture.Find("Could not get build info for remote sampler service name");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->level(), "warn");
  EXPECT_EQ(warning->String("error"), "no build info");
  // Other sampler types have no service name.
  env.Set("GF_INSTANCE_OTLP_SAMPLER_TYPE", "probabilistic");
  // The build is valid here, so the empty name comes from the sampler type and not from the
  // missing-build fallback.
  EXPECT_EQ(ReadTracingConfig(kBuild)->sampler_remote_service_name, "");
}

TEST(TracingConfig, TheStandardVariablesApplyWithTheSpecificationsDefaults) {
  ScopedEnv env;
  for (const char* name :
       {"OTEL_BSP_SCHEDULE_DELAY", "OTEL_BSP_EXPORT_TIMEOUT", "OTEL_BSP_MAX_QUEUE_SIZE",
        "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT",
        "OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", "OTEL_SPAN_EVENT_COUNT_LIMIT",
        "OTEL_SPAN_LINK_COUNT_LIMIT", "OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", "OTEL_LINK_ATTRIBUTE_COUNT_LIMIT",
        "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_COMPRESSION",
        "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_TIMEOUT", "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT"}) {
    // Clears what the surrounding environment may define, so that the values checked next are
    // really the defaults.
    env.Set(name, std::nullopt);
  }
  const BatchOptions batch = ReadBatchOptions();
  EXPECT_EQ(batch.schedule_delay, 5000ms);
  EXPECT_EQ(batch.export_timeout, 30000ms);
  EXPECT_EQ(batch.max_queue_size, 2048u);
  EXPECT_EQ(batch.max_export_batch_size, 512u);
  const SpanLimits limits = ReadSpanLimits();
  EXPECT_EQ(limits.attribute_count, 128u);
  EXPECT_FALSE(limits.attribute_value_length.has_value());
  EXPECT_EQ(limits.event_count, 128u);
  EXPECT_EQ(limits.event_attribute_count, 128u);
  const OtlpExporterOptions exporter = ReadExporterOptions("h:1");
  EXPECT_EQ(exporter.timeout, 10000ms);
  EXPECT_FALSE(exporter.gzip);
  EXPECT_TRUE(exporter.headers.empty());

  // Mixes general and specific variables to show which wins. The traces headers replace the
  // general ones entirely, so "ignored" never appears, while compression has only its general form
  // set and is still used.
  env.Set("OTEL_BSP_SCHEDULE_DELAY", "100")
      .Set("OTEL_BSP_MAX_QUEUE_SIZE", "64")
      .Set("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "1000")  // never more than the queue
      .Set("OTEL_BSP_EXPORT_TIMEOUT", "soon")         // unreadable: the default, reported
      .Set("OTEL_ATTRIBUTE_COUNT_LIMIT", "16")
      .Set("OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", "4")
      .Set("OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", "256")
      .Set("OTEL_EXPORTER_OTLP_HEADERS", "ignored=1")
      .Set("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "X-Scope-OrgID=tenant%201, bad, Authorization=Basic abc")
      .Set("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip")
      .Set("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "2500");
  // Started after the first round of reads, so it sees only what the second round reports.
  LogCapture capture;
  const BatchOptions set = ReadBatchOptions();
  EXPECT_EQ(set.schedule_delay, 100ms);
  EXPECT_EQ(set.export_timeout, 30000ms);
  EXPECT_EQ(set.max_queue_size, 64u);
  // The requested 1000 is cut to the queue size of 64.
  EXPECT_EQ(set.max_export_batch_size, 64u);
  const SpanLimits set_limits = ReadSpanLimits();
  EXPECT_EQ(set_limits.attribute_count, 16u);
  EXPECT_EQ(set_limits.event_attribute_count, 4u);
  // No link limit is set, so the general attribute limit of 16 applies; events have their own
  // limit of 4, which wins over it.
  EXPECT_EQ(set_limits.link_attribute_count, 16u);
  EXPECT_EQ(set_limits.attribute_value_length, 256u);
  const OtlpExporterOptions set_exporter = ReadExporterOptions("h:1");
  EXPECT_EQ(set_exporter.timeout, 2500ms);
  EXPECT_TRUE(set_exporter.gzip);
  // Names are lowercased, the space after each comma is dropped and %20 is decoded, while the
  // space inside "Basic abc" stays. The entry without "=" is skipped and reported, and the ones
  // around it are kept.
  EXPECT_EQ(set_exporter.headers, (std::vector<std::pair<std::string, std::string>>{{"x-scope-orgid", "tenant 1"},
                                                                                    {"authorization", "Basic abc"}}));
  EXPECT_THAT(capture.Text(), HasSubstr(R"(tracing: ignoring OTEL_BSP_EXPORT_TIMEOUT="soon")"));
  EXPECT_THAT(capture.Text(), HasSubstr(R"(tracing: ignoring OTEL_EXPORTER_OTLP_TRACES_HEADERS="bad": not key=value)"));
}

TEST(TracingConfig, TheResourceNamesThePluginAndLetsTheEnvironmentAddTheRest) {
  ScopedEnv env;
  // Both service name variables compete with the plugin's own name and must lose, and the version
  // variable must lose to the build's version. The other attributes are added, with %20 decoded.
  env.Set("OTEL_RESOURCE_ATTRIBUTES", "service.name=other,deployment.environment=prod%20eu,k8s.pod.name=p-1")
      .Set("OTEL_SERVICE_NAME", "also-other")
      .Set("GF_PLUGIN_VERSION", "9.9.9");
  // The "<absent>" marker keeps a missing attribute apart from one that is present but empty.
  // std::get throws if the value found is not a string.
  const auto text = [](const std::vector<Attribute>& resource, std::string_view key) {
    for (const Attribute& a : resource) {
      if (a.key == key) return std::get<std::string>(a.value);
    }
    return std::string("<absent>");
  };
  const std::vector<Attribute> resource = ReadResource("quarnix-datasource", kBuild);
  EXPECT_EQ(text(resource, "service.name"), "quarnix-datasource");
  EXPECT_EQ(text(resource, "service.version"), "1.0.0-beta.4");
  EXPECT_EQ(text(resource, "deployment.environment"), "prod eu");
  EXPECT_EQ(text(resource, "k8s.pod.name"), "p-1");
  EXPECT_EQ(text(resource, "telemetry.sdk.language"), "cpp");
  EXPECT_NE(text(resource, "telemetry.sdk.name"), "<absent>");
  EXPECT_NE(text(resource, "telemetry.sdk.version"), "<absent>");
  EXPECT_NE(text(resource, "process.runtime.description"), "<absent>");

  LogCapture capture;
  const std::vector<Attribute> without_build = ReadResource("quarnix-datasource", Error::New("no build info"));
  // Without build information the version falls back to GF_PLUGIN_VERSION, which was ignored
  // above.
  EXPECT_EQ(text(without_build, "service.version"), "9.9.9");
  const std::optional<LogRecord> record = capture.Find("Failed to get build info");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->level(), "debug");
  EXPECT_EQ(record->String("error"), "no build info");
  env.Set("GF_PLUGIN_VERSION", std::nullopt);
  // With neither source the attribute is still written, as an empty string rather than left out.
  EXPECT_EQ(text(ReadResource("quarnix-datasource", Error::New("none")), "service.version"), "");
}

TEST(TracingShutdown, FlushesTheQueuedSpansAndSaysSo) {
  InstalledTracing cleanup;
  testing::FakeCollector collector;
  ScopedEnv env;
  PluginEnv(env, collector.address(), "const", "1");
  // Set before set-up so that the processor starts with it; 3600000 ms is one hour, so the timer
  // cannot export the spans during the test.
  env.Set("OTEL_BSP_SCHEDULE_DELAY", "3600000");
  ASSERT_TRUE(SetupTracing("quarnix-datasource", kBuild).ok());
  for (int i = 0; i < 3; ++i) GlobalTracing()->tracer().StartSpan("queued").End();
  EXPECT_TRUE(collector.Spans().empty());  // held until the next cycle, an hour away
  LogCapture capture;
  ShutdownTracing();
  // The spans have arrived by the time ShutdownTracing returns, so no waiting is needed here.
  EXPECT_EQ(collector.Spans().size(), 3u);
  const std::vector<LogRecord> records = capture.Records();
  ASSERT_EQ(records.size(), 1u) << capture.Text();
  EXPECT_EQ(records[0].message(), "Closing tracing");
  EXPECT_EQ(records[0].level(), "debug");
  // Spans that end later are dropped.
  GlobalTracing()->tracer().StartSpan("late").End();
  // Shutting down does not uninstall, so the global object can still be used. The count is 1
  // because the three flushed spans were not dropped.
  EXPECT_EQ(GlobalTracing()->processor().DroppedSpans(), 1u);
}

TEST(TracingShutdown, AShutdownPastItsLimitIsAnErrorRecord) {
  InstalledTracing cleanup;
  testing::FakeCollector collector;
  collector.DelayAnswers(2s);
  ScopedEnv env;
  PluginEnv(env, collector.address(), "const", "1");
  ASSERT_TRUE(SetupTracing("quarnix-datasource", kBuild).ok());
  GlobalTracing()->tracer().StartSpan("slow").End();
  LogCapture capture;
  // The collector takes 2 s to answer and the limit is 100 ms, so the one span is still
  // unconfirmed at the deadline, which gives the "1 spans" in the message.
  ShutdownTracing(100ms);
  const std::optional<LogRecord> record = capture.Find("error while shutting down tracer");
  ASSERT_TRUE(record.has_value()) << capture.Text();
  EXPECT_EQ(record->level(), "error");
  EXPECT_EQ(record->String("error"), "deadline exceeded with 1 spans not exported");
}

TEST(TracingShutdown, DoesNothingWhileTracingIsOff) {
  LogCapture capture;
  // Relies on no tracing being installed, which holds because each test here that calls
  // SetupTracing also has the guard.
  ShutdownTracing();
  EXPECT_EQ(capture.Text(), "");
}

}  // namespace
}  // namespace quarnix::tracing
