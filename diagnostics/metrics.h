// Process-wide metrics: counter, gauge and histogram families with optional
// labels, and their Prometheus text exposition (format version 0.0.4).
//
//   static const CounterFamily requests =
//       DefaultRegistry()
//           .RegisterCounter("grafana_plugin_request_total", "The total amount of plugin requests",
//                            {"endpoint", "status", "status_source"})
//           .value();
//   requests.WithLabels({"queryData", "ok", "plugin"}).Inc();
//
// A family is registered once with its name, help text and label names;
// registering the same definition again returns the same family, a
// conflicting one fails. A family without labels has its single series from
// registration on, at 0; a labelled family shows in the exposition only once
// a series exists. Series handles (Counter, Gauge, Histogram) stay valid for
// the registry's lifetime; keeping one makes each update a single atomic
// operation without any lookup or lock.
//
// Collectors add families computed at gathering time (the process metrics
// read from /proc, runtime statistics).
//
// Thread-safety: everything here may be used from any thread concurrently.
// Updates are atomic; a Gather sees each series at some value between its
// neighbouring updates.
#ifndef QUARNIX_DIAGNOSTICS_METRICS_H_
#define QUARNIX_DIAGNOSTICS_METRICS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace quarnix {

enum class MetricType { kCounter, kGauge, kHistogram };

// "counter", "gauge" or "histogram".
std::string_view MetricTypeName(MetricType type);

// The upper bounds 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10.
const std::vector<double>& DefaultHistogramBuckets();

// A point-in-time copy of one family, as collectors produce it and as the
// exposition writer consumes it.
struct MetricFamilyData {
  struct Series {
    std::vector<std::string> label_values;  // one per label name
    double value = 0;                       // counters and gauges
    // Histograms: cumulative counts per bucket upper bound (without +Inf),
    // then the total count and the sum of observations.
    std::vector<uint64_t> cumulative_counts;
    uint64_t count = 0;
    double sum = 0;
  };

  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> label_names;
  std::vector<double> buckets;  // histograms: increasing finite upper bounds
  std::vector<Series> series;
};

namespace metrics_internal {

// The storage of one series. Counters and gauges use `value`; histograms use
// one non-cumulative count per bucket (the last one for +Inf) and `sum`.
struct Cell {
  explicit Cell(size_t buckets) : bucket_counts(buckets) {}
  std::atomic<double> value{0};
  std::atomic<double> sum{0};
  std::vector<std::atomic<uint64_t>> bucket_counts;
};

struct Family;

}  // namespace metrics_internal

template <typename Series>
class MetricFamily;

// A counter series. Copyable handle; a default-constructed one discards updates.
class Counter {
 public:
  Counter() = default;
  // Adds `delta`; negative or non-finite deltas are ignored, since a
  // counter only goes up.
  void Inc(double delta = 1) const;
  double Value() const;

 private:
  friend class MetricFamily<Counter>;
  Counter(metrics_internal::Cell* cell, const metrics_internal::Family*) : cell_(cell) {}
  metrics_internal::Cell* cell_ = nullptr;
};

// A gauge series. Copyable handle; a default-constructed one discards updates.
class Gauge {
 public:
  Gauge() = default;
  void Set(double v) const;
  void Add(double delta) const;
  void Inc() const { Add(1); }
  void Dec() const { Add(-1); }
  double Value() const;

 private:
  friend class MetricFamily<Gauge>;
  Gauge(metrics_internal::Cell* cell, const metrics_internal::Family*) : cell_(cell) {}
  metrics_internal::Cell* cell_ = nullptr;
};

// A histogram series. Copyable handle; a default-constructed one discards
// observations.
class Histogram {
 public:
  Histogram() = default;
  // Counts `v` in the first bucket whose upper bound is >= v (+Inf when none).
  void Observe(double v) const;

 private:
  friend class MetricFamily<Histogram>;
  Histogram(metrics_internal::Cell* cell, const metrics_internal::Family* family) : cell_(cell), family_(family) {}
  metrics_internal::Cell* cell_ = nullptr;
  const metrics_internal::Family* family_ = nullptr;
};

// A family handle. WithLabels returns the series for the given label values
// (one per label name, in the order of the names), creating it at 0 on first
// use; a family without labels takes WithLabels() with no values. Asking with
// the wrong number of values is a programming fault: the handle returned then
// discards its updates and the series never shows. A default-constructed
// family hands out discarding series.
template <typename Series>
class MetricFamily {
 public:
  MetricFamily() = default;
  Series WithLabels(std::initializer_list<std::string_view> values = {}) const;
  Series WithLabels(std::span<const std::string> values) const;

 private:
  friend class MetricRegistry;
  explicit MetricFamily(metrics_internal::Family* f) : family_(f) {}
  metrics_internal::Family* family_ = nullptr;
};

using CounterFamily = MetricFamily<Counter>;
using GaugeFamily = MetricFamily<Gauge>;
using HistogramFamily = MetricFamily<Histogram>;

class MetricRegistry {
 public:
  // Computes families at gathering time; a returned failure fails the Gather.
  using Collector = std::function<Error(std::vector<MetricFamilyData>& out)>;

  MetricRegistry();
  ~MetricRegistry();
  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;

  // Names follow [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]*
  // without a leading "__" and, for histograms, other than "le". Histogram
  // buckets must be finite and strictly increasing; +Inf is always added.
  Result<CounterFamily> RegisterCounter(std::string_view name, std::string_view help,
                                        std::vector<std::string> label_names = {});
  Result<GaugeFamily> RegisterGauge(std::string_view name, std::string_view help,
                                    std::vector<std::string> label_names = {});
  Result<HistogramFamily> RegisterHistogram(std::string_view name, std::string_view help,
                                            std::vector<std::string> label_names,
                                            std::vector<double> buckets = DefaultHistogramBuckets());

  void AddCollector(Collector collector);

  // A copy of every family: registered ones and those of the collectors,
  // sorted by name, series sorted by label values. Fails when a collector
  // fails, or when a collected family is malformed or repeats a name.
  Result<std::vector<MetricFamilyData>> Snapshot() const;

  // The Prometheus text exposition of Snapshot().
  Result<std::string> Gather() const;

 private:
  Result<metrics_internal::Family*> Register(std::string_view name, std::string_view help, MetricType type,
                                             std::vector<std::string> label_names, std::vector<double> buckets);

  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<metrics_internal::Family>, std::less<>> families_ GUARDED_BY(mu_);
  std::vector<Collector> collectors_ GUARDED_BY(mu_);
};

// The process's registry. On first use it carries the process metrics and
// the runtime metrics (see process_metrics.h).
MetricRegistry& DefaultRegistry();

// Renders families (already sorted) in the text exposition format 0.0.4.
std::string FormatExposition(std::span<const MetricFamilyData> families);

// A sample value as the exposition writes it: the shortest text that reads
// back to the same value, exponent form below 1e-4 and from 1e6 up ("1e+06"),
// and "+Inf", "-Inf", "NaN".
std::string FormatMetricValue(double v);

}  // namespace quarnix

#endif  // QUARNIX_DIAGNOSTICS_METRICS_H_
