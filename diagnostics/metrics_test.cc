/*
 * Checks the text that a metric registry gathers, the rules for registering and updating metrics,
 * the strict parser used to verify that text, and the readers of /proc files. Many tests follow
 * one path: register a family, take a handle with WithLabels, update it, then gather and compare
 * the output, often as one whole string. GatherOrDie also sends gathered text through
 * ParseExposition, so a format error is reported even where a test looks at a few lines. Error
 * messages and help texts are compared word for word, so rewording them in the library breaks
 * these tests.
 */
#include "diagnostics/metrics.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "diagnostics/process_metrics.h"
#include "diagnostics/testing/exposition_check.h"

namespace quarnix {
namespace {

using testing::HasSubstr;

// EXPECT is used rather than ASSERT because ASSERT returns without a value and cannot stand in a
// function that returns a string. Despite the name, the caller goes on after a failure: a failed
// gathering yields an empty string with the test already marked as failed, while text that does
// not parse is still returned for comparison.
std::string GatherOrDie(const MetricRegistry& registry) {
  auto text = registry.Gather();
  EXPECT_TRUE(text.ok()) << text.error().message();
  if (!text.ok()) return "";
  auto parsed = ParseExposition(*text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message() << "\n" << *text;
  return *text;
}

TEST(ExpositionTest, FamiliesAndSeriesSortedWithEscaping) {
  MetricRegistry r;
  // The order of the label names fixes the meaning of the values given to WithLabels, so
  // "queryData", "ok" and "plugin" are the endpoint, status and status source.
  auto requests = r.RegisterCounter("grafana_plugin_request_total", "The total amount of plugin requests",
                                    {"endpoint", "status", "status_source"});
  ASSERT_TRUE(requests.ok());
  auto active = r.RegisterGauge("plugins_active_instances", "The number of active plugin instances");
  // The help holds one backslash and one line feed, which must come out as two backslashes and as
  // a backslash followed by n. The label value below also has a double quote, which needs escaping
  // inside a quoted label value.
  auto odd = r.RegisterGauge("a_odd", "Help with \\ and\nline", {"v"});
  ASSERT_TRUE(active.ok() && odd.ok());
  requests->WithLabels({"queryData", "ok", "plugin"}).Inc();
  requests->WithLabels({"checkHealth", "error", "downstream"}).Inc(2);
  requests->WithLabels({"queryData", "error", "plugin"}).Inc();
  requests->WithLabels({"queryData", "ok", "plugin"}).Inc();
  active->WithLabels().Set(3);
  odd->WithLabels({"quote\" back\\ nl\n"}).Set(-1.5);
  // The output order is independent of registration and update order: a_odd was registered last
  // and comes first, and checkHealth precedes queryData although it was updated later. The
  // queryData, ok, plugin series was incremented in two separate calls, which reach the same
  // series and give 2.
  EXPECT_EQ(GatherOrDie(r),
            "# HELP a_odd Help with \\\\ and\\nline\n"
            "# TYPE a_odd gauge\n"
            "a_odd{v=\"quote\\\" back\\\\ nl\\n\"} -1.5\n"
            "# HELP grafana_plugin_request_total The total amount of plugin requests\n"
            "# TYPE grafana_plugin_request_total counter\n"
            "grafana_plugin_request_total{endpoint=\"checkHealth\",status=\"error\",status_source=\"downstream\"} 2\n"
            "grafana_plugin_request_total{endpoint=\"queryData\",status=\"error\",status_source=\"plugin\"} 1\n"
            "grafana_plugin_request_total{endpoint=\"queryData\",status=\"ok\",status_source=\"plugin\"} 2\n"
            "# HELP plugins_active_instances The number of active plugin instances\n"
            "# TYPE plugins_active_instances gauge\n"
            "plugins_active_instances 3\n");
}

TEST(ExpositionTest, LabelledFamiliesAppearWithTheirFirstSeriesUnlabelledStartAtZero) {
  MetricRegistry r;
  // A family without labels has just one possible series, so it exists with value 0 from
  // registration on. The labelled family below has no known series yet and must leave out even its
  // HELP and TYPE lines.
  ASSERT_TRUE(
      r.RegisterCounter("plugins_datasource_instances_total", "The total number of data source instances created")
          .ok());
  auto labelled = r.RegisterCounter("grafana_plugin_request_total", "The total amount of plugin requests",
                                    {"endpoint", "status", "status_source"});
  ASSERT_TRUE(labelled.ok());
  const std::string before = GatherOrDie(r);
  EXPECT_EQ(before,
            "# HELP plugins_datasource_instances_total The total number of data source instances created\n"
            "# TYPE plugins_datasource_instances_total counter\n"
            "plugins_datasource_instances_total 0\n");
  // Asking for the handle is enough to create the series; no update is made, and it must still
  // appear with value 0.
  labelled->WithLabels({"queryData", "ok", "plugin"});
  auto parsed = ParseExposition(GatherOrDie(r));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Value("grafana_plugin_request_total",
                          {{"endpoint", "queryData"}, {"status", "ok"}, {"status_source", "plugin"}}),
            0);
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeWithSumAndCount) {
  MetricRegistry r;
  // No bucket list is passed, so this test depends on the default bounds, among them 0.005, 0.01,
  // 0.25, 5 and 10.
  auto h = r.RegisterHistogram("grpc_server_handling_seconds",
                               "Histogram of response latency (seconds) of gRPC that had been application-level "
                               "handled by the server.",
                               {"grpc_type", "grpc_service", "grpc_method"});
  ASSERT_TRUE(h.ok());
  const Histogram s = h->WithLabels({"unary", "pluginv2.Data", "QueryData"});
  // Bounds are inclusive and counts cumulative. 0.001 and 0.005 both fall within le 0.005, giving
  // 2; 0.2 raises the count to 3 at 0.25; 3.0 raises it to 4 at 5; 60.0 exceeds the bound 10 and
  // is counted in +Inf, giving 5. The sum is 0.001 + 0.005 + 0.2 + 3 + 60 = 63.206.
  for (double v : {0.001, 0.005, 0.2, 3.0, 60.0}) s.Observe(v);
  const std::string text = GatherOrDie(r);
  // The le label follows the declared labels, so this prefix ends just before the quoted bound.
  // Joining two bucket lines in one expected substring also proves that they are adjacent and in
  // order.
  const std::string prefix = R"(grpc_server_handling_seconds_bucket{grpc_type="unary",grpc_service="pluginv2.Data",)"
                             R"(grpc_method="QueryData",le=)";
  EXPECT_THAT(text, HasSubstr(prefix + "\"0.005\"} 2\n" + prefix + "\"0.01\"} 2\n"));
  EXPECT_THAT(text, HasSubstr(prefix + "\"0.25\"} 3\n"));
  EXPECT_THAT(text, HasSubstr(prefix + "\"5\"} 4\n" + prefix + "\"10\"} 4\n" + prefix + "\"+Inf\"} 5\n"));
  EXPECT_THAT(text, HasSubstr("grpc_server_handling_seconds_sum{grpc_type=\"unary\",grpc_service=\"pluginv2.Data\","
                              "grpc_method=\"QueryData\"} 63.206\n"));
  EXPECT_THAT(text, HasSubstr("grpc_server_handling_seconds_count{grpc_type=\"unary\",grpc_service=\"pluginv2.Data\","
                              "grpc_method=\"QueryData\"} 5\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE grpc_server_handling_seconds histogram\n"));
}

TEST(ExpositionTest, UnlabelledHistogramAndNaNObservation) {
  MetricRegistry r;
  // An infinite last bound is accepted and must not produce a second +Inf bucket next to the
  // implied one.
  auto h = r.RegisterHistogram("h", "help", {}, {1, 2, std::numeric_limits<double>::infinity()});
  ASSERT_TRUE(h.ok());
  // NaN is not below or equal to any finite bound, so it counts in +Inf alone, and it turns the
  // sum into NaN for good. The observation of 2 lands in the bucket le 2 because the bound is
  // inclusive, which leaves bucket counts of 0, 1 and 2.
  h->WithLabels().Observe(std::nan(""));
  h->WithLabels().Observe(2);
  EXPECT_EQ(GatherOrDie(r),
            "# HELP h help\n# TYPE h histogram\n"
            "h_bucket{le=\"1\"} 0\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum NaN\nh_count 2\n");
}

TEST(RegistryTest, RegistrationRules) {
  MetricRegistry r;
  auto first = r.RegisterCounter("c_total", "help", {"a"});
  // Registering the same definition again is not an error: it yields a family that shares its
  // series with the first, so one increment through each makes 2.
  auto again = r.RegisterCounter("c_total", "help", {"a"});
  ASSERT_TRUE(first.ok() && again.ok());
  first->WithLabels({"x"}).Inc();
  again->WithLabels({"x"}).Inc();
  EXPECT_EQ(first->WithLabels({"x"}).Value(), 2);

  struct Case {
    std::string name;
    Error error;
    std::string message;
  };
  // The registrations run while this table is built, against the registry that already holds
  // c_total, which is why the first two cases conflict. A histogram may not declare le because it
  // writes that label itself. Bounds of 1 and 1 fail because they must strictly increase, and NaN
  // fails as not finite.
  const std::vector<Case> cases = {
      {"other help", r.RegisterCounter("c_total", "other", {"a"}).error(),
       "metric \"c_total\" is already registered with a different definition"},
      {"other type", r.RegisterGauge("c_total", "help", {"a"}).error(),
       "metric \"c_total\" is already registered with a different definition"},
      {"bad name", r.RegisterGauge("1abc", "h").error(), "invalid metric name \"1abc\""},
      {"empty name", r.RegisterGauge("", "h").error(), "invalid metric name \"\""},
      {"bad label", r.RegisterGauge("g", "h", {"a-b"}).error(), "metric \"g\": invalid label name \"a-b\""},
      {"reserved label", r.RegisterGauge("g", "h", {"__x"}).error(), "metric \"g\": invalid label name \"__x\""},
      {"le on histogram", r.RegisterHistogram("hh", "h", {"le"}).error(), "metric \"hh\": invalid label name \"le\""},
      {"duplicate label", r.RegisterGauge("g", "h", {"a", "a"}).error(), "metric \"g\": duplicate label name \"a\""},
      {"unsorted buckets", r.RegisterHistogram("hh", "h", {}, {1, 1}).error(),
       "metric \"hh\": histogram buckets must be finite and strictly increasing"},
      {"NaN bucket", r.RegisterHistogram("hh", "h", {}, {std::nan("")}).error(),
       "metric \"hh\": histogram buckets must be finite and strictly increasing"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.name;
  // Colons are allowed in a metric name, and a label name may start with one underscore; two
  // underscores are refused, as in the "__x" case above.
  EXPECT_TRUE(r.RegisterGauge("ok:name_1", "h", {"_a1"}).ok());
}

TEST(RegistryTest, WrongLabelCountAndDefaultHandlesDiscardUpdates) {
  MetricRegistry r;
  auto c = r.RegisterCounter("c_total", "help", {"a", "b"});
  ASSERT_TRUE(c.ok());
  // One value for two label names cannot identify a series. The call still returns a usable
  // handle, but its updates go nowhere and no series is created, so callers need no check before
  // Inc.
  c->WithLabels({"only one"}).Inc();
  // Handles and families built without a registry must accept updates without effect. The expected
  // text is empty, which also requires ParseExposition to accept empty input.
  Counter().Inc();
  Gauge().Set(1);
  Histogram().Observe(1);
  CounterFamily().WithLabels().Inc();
  EXPECT_EQ(GatherOrDie(r), "");
}

TEST(RegistryTest, CountersOnlyGoUp) {
  MetricRegistry r;
  auto c = r.RegisterCounter("c_total", "help");
  ASSERT_TRUE(c.ok());
  const Counter counter = c->WithLabels();
  counter.Inc(2.5);
  // A negative, infinite or NaN increment is ignored rather than reported, so the counter keeps
  // 2.5. Letting an infinity or NaN in would spoil the total permanently, since no later addition
  // could bring it back.
  counter.Inc(-1);
  counter.Inc(std::numeric_limits<double>::infinity());
  counter.Inc(std::nan(""));
  EXPECT_EQ(counter.Value(), 2.5);
}

TEST(RegistryTest, CollectorFailuresFailTheGathering) {
  struct Case {
    std::string name;
    MetricRegistry::Collector collector;
    std::string message;
  };
  // Builds a gauge family, the default type, with one series for each inner list of label values.
  // A list holding one empty list therefore means one series without label values, not a family
  // without series.
  auto family = [](std::string name, std::vector<std::string> labels, std::vector<std::vector<std::string>> values) {
    MetricFamilyData f;
    f.name = std::move(name);
    f.help = "h";
    f.label_names = std::move(labels);
    for (auto& v : values) {
      f.series.emplace_back();
      f.series.back().label_values = std::move(v);
    }
    return f;
  };
  // Each case makes the whole gathering fail, not just its own family, and the message gains the
  // prefix "gathering metrics: ". The repeated name clashes with the gauge g that the loop below
  // registers, and the label count case gives no value for its one label name.
  const std::vector<Case> cases = {
      {"collector error", [](std::vector<MetricFamilyData>&) { return Error::New("cannot read"); },
       "gathering metrics: cannot read"},
      {"repeated name",
       [&](std::vector<MetricFamilyData>& out) {
         out.push_back(family("g", {}, {{}}));
         return Error();
       },
       "gathering metrics: metric family \"g\" was gathered twice"},
      {"label count",
       [&](std::vector<MetricFamilyData>& out) {
         out.push_back(family("x", {"a"}, {{}}));
         return Error();
       },
       "gathering metrics: metric \"x\": series has 0 label values for 1 label names"},
      {"duplicate series",
       [&](std::vector<MetricFamilyData>& out) {
         out.push_back(family("x", {"a"}, {{"1"}, {"1"}}));
         return Error();
       },
       "gathering metrics: metric \"x\": duplicate series"},
  };
  for (const Case& c : cases) {
    // A fresh registry for each case keeps the failing collector of one case from affecting the
    // next.
    MetricRegistry r;
    ASSERT_TRUE(r.RegisterGauge("g", "h").ok());
    r.AddCollector(c.collector);
    auto text = r.Gather();
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_EQ(text.error().message(), c.message) << c.name;
  }
}

TEST(RegistryTest, CollectedSeriesAreSorted) {
  MetricRegistry r;
  r.AddCollector([](std::vector<MetricFamilyData>& out) {
    MetricFamilyData f;
    f.name = "z";
    f.help = "h";
    f.label_names = {"a", "b"};
    // Label values are compared as strings, one label after another, so "10" sorts before "2", and
    // the two series with "1" are ordered by their second label, c before z. The collector hands
    // them over unsorted on purpose. Type and value are left at their defaults, gauge and 0.
    for (auto v : {std::vector<std::string>{"2", "a"}, {"10", "b"}, {"1", "z"}, {"1", "c"}}) {
      f.series.emplace_back();
      f.series.back().label_values = v;
    }
    out.push_back(std::move(f));
    return Error();
  });
  EXPECT_EQ(GatherOrDie(r),
            "# HELP z h\n# TYPE z gauge\n"
            "z{a=\"1\",b=\"c\"} 0\nz{a=\"1\",b=\"z\"} 0\nz{a=\"10\",b=\"b\"} 0\nz{a=\"2\",b=\"a\"} 0\n");
}

TEST(MetricValueTest, Formatting) {
  // The expected texts are the shortest digits that read back as the same double. Small and large
  // magnitudes switch to an exponent: 0.0001 and 123456 stay plain while 0.00001 and 1e6 do not.
  // 18446744073709551615 has no exact double and becomes 2 to the power 64, hence the rounded
  // digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {1, "1"},
      {-2, "-2"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1737637278.65, "1.73763727865e+09"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(FormatMetricValue(v), text);
}

TEST(ExpositionCheckTest, RejectsMalformedText) {
  const std::string ok_family = "# HELP a h\n# TYPE a counter\n";
  // Faults tied to one line are reported with its number, counted from 1; faults that show only
  // once a family is complete, such as a negative counter or histogram buckets that do not add up,
  // are reported with the family name. The histogram cases break one rule each: falling counts, a
  // last bucket other than +Inf, a _count of 2 against a +Inf bucket of 1, and a missing _sum.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# HELP a h\n# TYPE a counter\na 1", "exposition does not end with a line feed"},
      {ok_family + "\na 1\n", "line 3: blank line"},
      {"a 1\n", "line 1: sample before its family's HELP and TYPE"},
      {"# HELP a h\na 1\n", "line 2: sample before its family's HELP and TYPE"},
      {ok_family + "b 1\n", "line 3: sample b outside its family"},
      {ok_family + "a  1\n", "line 3: bad sample value"},
      {ok_family + "a 1x\n", "line 3: bad sample value"},
      {ok_family + "a -1\n", "family a: counter a is negative"},
      {ok_family + "a{b=\"1\"} 1\na{b=\"1\"} 2\n", "line 4: repeated sample"},
      {ok_family + "a{b=\"\\t\"} 1\n", "line 3: bad label value"},
      {ok_family + "a{b=\"x\",b=\"y\"} 1\n", "line 3: label b given twice"},
      {ok_family + "a{b=\"x\" 1\n", "line 3: expected ',' or '}'"},
      {ok_family + "a{__b=\"x\"} 1\n", "line 3: bad label name"},
      {ok_family + "a 1 12x\n", "line 3: bad timestamp"},
      {"# HELP a bad \\t escape\n", "line 1: bad escape in help text"},
      {"# TYPE a countr\n", "line 1: unknown type \"countr\""},
      {"# other comment\n", "line 1: comment other than HELP or TYPE"},
      {ok_family + "# HELP a again\n", "line 3: second HELP line"},
      {ok_family + "a 1\n# TYPE a counter\n", "line 4: HELP or TYPE after samples"},
      {ok_family + "a 1\n# HELP b h\n# TYPE b gauge\nb 1\n# HELP a h\n", "line 7: family a is not contiguous"},
      {"# HELP h h\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
       "family h: histogram h: bucket counts not cumulative"},
      {"# HELP h h\n# TYPE h histogram\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",
       "family h: histogram h: series does not end with the +Inf bucket"},
      {"# HELP h h\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 2\n",
       "family h: histogram h: _count differs from the +Inf bucket"},
      {"# HELP h h\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n",
       "family h: histogram h: series without _sum or _count"},
      {"# HELP h h\n# TYPE h histogram\nh 1\n", "line 3: sample h outside its family"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = ParseExposition(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message(), message) << text;
  }
  // Valid forms that the registry need not write itself must still parse: a comma after the last
  // label, an exponent in the value and a timestamp after it. The lookup uses the unescaped label
  // value, and 1.5e3 reads as 1500.
  auto fine = ParseExposition(ok_family + "a{b=\"x\\\\ \\\" \\n\",} 1.5e3 1700000000000\n");
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  EXPECT_EQ(fine->Value("a", {{"b", "x\\ \" \n"}}), 1500);
  EXPECT_EQ(fine->Find("a")->help, "h");
}

TEST(ConcurrencyTest, UpdatesDuringGatheringAreNeverLost) {
  MetricRegistry r;
  auto c = r.RegisterCounter("c_total", "help", {"t"});
  auto h = r.RegisterHistogram("h", "help", {"t"});
  ASSERT_TRUE(c.ok() && h.ok());
  constexpr int kThreads = 4;
  constexpr int kUpdates = 5000;
  std::atomic<bool> done{false};
  // Gathers without pause while the writers run. Parsing each result checks that a histogram
  // caught in the middle of updates still has cumulative buckets and a _count equal to its +Inf
  // bucket. A failed ASSERT here leaves only this lambda, so the writers still finish.
  std::jthread gatherer([&] {
    while (!done.load()) {
      auto text = r.Gather();
      ASSERT_TRUE(text.ok());
      auto parsed = ParseExposition(*text);
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    }
  });
  {
    // The destructor of this vector joins the writers at the end of the block, so all updates are
    // complete before done is set and the final totals are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The loop variable t is copied because it changes while the threads run; the rest outlives
      // them and is captured by reference. Four threads share two labels, so each series gets 2 *
      // 5000 = 10000 updates from two competing threads.
      threads.emplace_back([&, t] {
        const std::string label = std::to_string(t % 2);
        for (int i = 0; i < kUpdates; ++i) {
          // The handle is looked up anew in each round, so that finding and creating a series also
          // races with the other threads, not just the increment.
          c->WithLabels({label}).Inc();
          h->WithLabels({label}).Observe(i % 7 * 0.01);
        }
      });
    }
  }
  done = true;
  gatherer.join();
  auto parsed = ParseExposition(GatherOrDie(r));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Value("c_total", {{"t", "0"}}), 2 * kUpdates);
  EXPECT_EQ(parsed->Value("c_total", {{"t", "1"}}), 2 * kUpdates);
  EXPECT_EQ(parsed->Value("h_count", {{"t", "1"}}), 2 * kUpdates);
}

TEST(ProcessMetricsTest, DefaultRegistryCarriesProcessAndRuntimeMetrics) {
  const std::string text = GatherOrDie(DefaultRegistry());
  auto parsed = ParseExposition(text);
  ASSERT_TRUE(parsed.ok());
  struct Expected {
    std::string name;
    std::string type;
    std::string help;
  };
  // The collectors skip a value they cannot read, but here every family must be present, so this
  // test needs a readable /proc with the files they use.
  const std::vector<Expected> expected = {
      {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds."},
      {"process_open_fds", "gauge", "Number of open file descriptors."},
      {"process_max_fds", "gauge", "Maximum number of open file descriptors."},
      {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes."},
      {"process_virtual_memory_max_bytes", "gauge", "Maximum amount of virtual memory available in bytes."},
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes."},
      {"process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds."},
      {"process_network_receive_bytes_total", "counter", "Number of bytes received by the process over the network."},
      {"process_network_transmit_bytes_total", "counter", "Number of bytes sent by the process over the network."},
  };
  for (const Expected& e : expected) {
    const ExpositionFamily* f = parsed->Find(e.name);
    // ASSERT is needed here and for the sample count, since the following lines dereference the
    // pointer and index the first sample.
    ASSERT_NE(f, nullptr) << e.name;
    EXPECT_EQ(f->type, e.type) << e.name;
    EXPECT_EQ(f->help, e.help) << e.name;
    ASSERT_EQ(f->samples.size(), 1u) << e.name;
    EXPECT_GE(f->samples[0].value, 0) << e.name;
  }
  // The three standard streams, when open, already make 3, and reading the descriptor directory
  // holds one more open during the count.
  EXPECT_GT(*parsed->Value("process_open_fds"), 2);
  EXPECT_GT(*parsed->Value("process_resident_memory_bytes"), 0);
  const double now = static_cast<double>(UnixMillis(Now())) / 1000;
  const double start = *parsed->Value("process_start_time_seconds");
  // The boot time is given in whole seconds, so the computed start may be slightly off the clock;
  // one second of slack allows for that.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 24 * 3600);  // this test process did not start a day ago

  EXPECT_GE(*parsed->Value("quarnix_runtime_threads"), 1);
  // Zero under sanitizers, whose allocator the C library cannot see.
  EXPECT_GE(*parsed->Value("quarnix_runtime_heap_inuse_bytes"), 0);
  const ExpositionFamily* build = parsed->Find("quarnix_runtime_build_info");
  ASSERT_NE(build, nullptr);
  ASSERT_EQ(build->samples.size(), 1u);
  EXPECT_EQ(build->samples[0].value, 1);
}

TEST(ProcessMetricsTest, ParsesProcFiles) {
  // The command name contains a blank and nested parentheses, so a parser that splits at the first
  // closing one would misplace the later fields. 250 and 50 are the user and system ticks, and the
  // last three numbers of the first literal are the start ticks, the virtual size and the resident
  // pages.
  auto stat = ParseProcStat(
      "1234 (a (weird) name) S 1 1234 1234 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 4 0 98765 123456789 2048 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->utime_ticks, 250u);
  EXPECT_EQ(stat->stime_ticks, 50u);
  EXPECT_EQ(stat->start_ticks, 98765u);
  EXPECT_EQ(stat->vsize_bytes, 123456789u);
  EXPECT_EQ(stat->rss_pages, 2048);
  // The first text ends before the needed fields and the second has no closing parenthesis; both
  // must yield no value instead of zeros.
  EXPECT_FALSE(ParseProcStat("1234 (x) S 1 2").has_value());
  EXPECT_FALSE(ParseProcStat("garbage").has_value());

  // The loopback interface counts too: 1000 + 2500 = 3500 bytes received and 1000 + 700 = 1700
  // sent. The two interface lines use different column widths to show that runs of blanks act as
  // one separator.
  auto net = ParseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo:  1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0 "
      "         0\n"
      "  eth0: 2500 20 0 0 0 0 0 0 700 7 0 0 0 0 0 0\n");
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->receive_bytes, 3500u);
  EXPECT_EQ(net->transmit_bytes, 1700u);
  // Two header lines are skipped, and the interface line then has too few columns, which rejects
  // the whole text.
  EXPECT_FALSE(ParseNetDev("h1\nh2\neth0: 1 2 3\n").has_value());

  // The btime line is found between other lines, and its absence gives no value.
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1737600000\nprocesses 9\n"), 1737600000u);
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\n").has_value());
}

}  // namespace
}  // namespace quarnix
