/*
 * Keeps metric families in a registry, hands out handles that update atomic cells directly, and
 * renders everything as Prometheus text. Register checks a definition and creates a Family,
 * WithLabels finds or creates the Cell for a set of label values, and the series handles then
 * update that cell without a lock. Snapshot copies the registered families under the registry's
 * lock, adds what the collectors produce, and Gather formats the sorted result. The registry's
 * lock is taken before a family's, not the other way round. Families and cells are not removed
 * before the registry is destroyed, so handles can hold raw pointers.
 */
#include "diagnostics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "diagnostics/process_metrics.h"

namespace quarnix {

namespace metrics_internal {

// The definition fields are set by the constructor and not changed afterwards, so they are read
// without `mu`. The lock guards the map of series alone; the contents of a cell are atomic.
struct Family {
  std::string name;
  std::string help;
  MetricType type;
  std::vector<std::string> label_names;
  std::vector<double> buckets;

  // Updates through handles to this cell are never exported; it serves
  // lookups with the wrong number of label values.
  Cell detached;

  mutable SharedMutex mu;
  // Each cell has its own allocation, so its address holds while the map grows. The map's order is
  // also the order of series in a snapshot.
  std::map<std::vector<std::string>, std::unique_ptr<Cell>> series GUARDED_BY(mu);

  // Members are initialized in declaration order, and CellBuckets() reads `type` and `buckets`, so
  // `detached` must stay declared after both.
  Family(std::string n, std::string h, MetricType t, std::vector<std::string> labels, std::vector<double> b)
      : name(std::move(n)),
        help(std::move(h)),
        type(t),
        label_names(std::move(labels)),
        buckets(std::move(b)),
        detached(CellBuckets()) {}

  // Histograms need one count more than they have bounds, for +Inf: 11 bounds give 12 counts.
  // Other types use no bucket counts.
  size_t CellBuckets() const { return type == MetricType::kHistogram ? buckets.size() + 1 : 0; }

  // Finds or creates the cell for `values`. An existing series costs a shared lock, so concurrent
  // lookups don't block each other; the exclusive lock is taken only after a miss.
  template <typename Values>
  Cell* Series(const Values& values) {
    if (values.size() != label_names.size()) return &detached;
    std::vector<std::string> key(values.begin(), values.end());
    {
      ReaderLock lock(mu);
      auto it = series.find(key);
      if (it != series.end()) return it->second.get();
    }
    WriterLock lock(mu);
    // Another thread may have added the key between the two locks, so the insertion checks again.
    // A new entry starts as a null pointer and gets its cell before the lock is released, so
    // readers don't meet the null.
    auto [it, inserted] = series.try_emplace(std::move(key));
    if (inserted) it->second = std::make_unique<Cell>(CellBuckets());
    return it->second.get();
  }

  // The shared lock keeps series from being added during the copy but does not stop updates. A
  // histogram's counts and sum are read one after another and may therefore differ by observations
  // made in between.
  MetricFamilyData Snapshot() const {
    MetricFamilyData data{name, help, type, label_names, buckets, {}};
    ReaderLock lock(mu);
    data.series.reserve(series.size());
    for (const auto& [values, cell] : series) {
      MetricFamilyData::Series s;
      s.label_values = values;
      if (type == MetricType::kHistogram) {
        // The total is the sum of the bucket counts read here, so the +Inf
        // bucket always equals the count even while observations arrive.
        uint64_t running = 0;
        for (size_t i = 0; i < cell->bucket_counts.size(); ++i) {
          running += cell->bucket_counts[i].load(std::memory_order_relaxed);
          // The last count has no bound and goes into the total only. With bounds {1, 5} and
          // counts {2, 3, 1}, the cumulative counts are {2, 5} and the total is 6.
          if (i < buckets.size()) s.cumulative_counts.push_back(running);
        }
        s.count = running;
        s.sum = cell->sum.load(std::memory_order_relaxed);
      } else {
        s.value = cell->value.load(std::memory_order_relaxed);
      }
      data.series.push_back(std::move(s));
    }
    return data;
  }
};

}  // namespace metrics_internal

namespace {

using metrics_internal::Cell;
using metrics_internal::Family;

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    // A digit is accepted anywhere but first: a1 passes, 1a does not.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Stricter than metric names: no colon, and no leading double underscore, though a single one is
// fine.
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Applied both to registrations and to collected families. An empty bucket list passes, which
// leaves a histogram with the +Inf bucket alone.
Error CheckDefinition(std::string_view name, MetricType type, const std::vector<std::string>& label_names,
                      const std::vector<double>& buckets) {
  if (!ValidMetricName(name)) return Error::New(StrCat("invalid metric name ", GoQuote(name)));
  for (size_t i = 0; i < label_names.size(); ++i) {
    const std::string& label = label_names[i];
    // The exposition writes `le` itself on bucket samples, so a histogram label of that name would
    // appear twice.
    if (!ValidLabelName(label) || (type == MetricType::kHistogram && label == "le")) {
      return Error::New(StrCat("metric ", GoQuote(name), ": invalid label name ", GoQuote(label)));
    }
    for (size_t j = 0; j < i; ++j) {
      if (label_names[j] == label) {
        return Error::New(StrCat("metric ", GoQuote(name), ": duplicate label name ", GoQuote(label)));
      }
    }
  }
  for (size_t i = 0; i < buckets.size(); ++i) {
    // The finiteness test also catches NaN, which the comparison alone would let through because
    // comparing with NaN is false.
    if (!std::isfinite(buckets[i]) || (i > 0 && buckets[i] <= buckets[i - 1])) {
      return Error::New(StrCat("metric ", GoQuote(name), ": histogram buckets must be finite and strictly increasing"));
    }
  }
  return Error();
}

// Checks a collected family and sorts its series by label values.
Error NormalizeCollected(MetricFamilyData& f) {
  // Unlike Register, this does not drop a trailing +Inf bound. A collector must leave it out and
  // report the total through `count`.
  if (Error e = CheckDefinition(f.name, f.type, f.label_names, f.buckets)) return e;
  for (const auto& s : f.series) {
    // AppendSample indexes the label values by label name position without a check of its own, so
    // the sizes must agree here.
    if (s.label_values.size() != f.label_names.size()) {
      return Error::New(StrCat("metric ", GoQuote(f.name), ": series has ", s.label_values.size(), " label values for ",
                               f.label_names.size(), " label names"));
    }
    if (f.type == MetricType::kHistogram) {
      // The formatter reads one cumulative count per bound. Counts may repeat but not fall, and
      // the last may not exceed the total: {2, 5} with count 6 passes, {5, 2} fails.
      if (s.cumulative_counts.size() != f.buckets.size() ||
          !std::is_sorted(s.cumulative_counts.begin(), s.cumulative_counts.end()) ||
          (!s.cumulative_counts.empty() && s.cumulative_counts.back() > s.count)) {
        return Error::New(StrCat("metric ", GoQuote(f.name), ": histogram bucket counts are not cumulative"));
      }
    }
  }
  std::stable_sort(f.series.begin(), f.series.end(),
                   [](const MetricFamilyData::Series& a, const MetricFamilyData::Series& b) {
                     return a.label_values < b.label_values;
                   });
  // Equal label values are neighbours after the sort, so comparing each series with the one before
  // it finds every duplicate.
  for (size_t i = 1; i < f.series.size(); ++i) {
    if (f.series[i].label_values == f.series[i - 1].label_values) {
      return Error::New(StrCat("metric ", GoQuote(f.name), ": duplicate series"));
    }
  }
  return Error();
}

// Label values are written between quotes and need `quote` set; help text is not, and keeps its
// quotes as they are. A raw newline would end the line early in either place.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out.push_back(c);
        }
        break;
      default: out.push_back(c);
    }
  }
}

// name{a="x",b="y"[,le="0.5"]} value
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& label_names, const std::vector<std::string>& label_values,
                  const std::string* le, double value) {
  out += name;
  out += suffix;
  // Without labels and without `le` the braces are left out altogether.
  if (!label_names.empty() || le != nullptr) {
    out.push_back('{');
    for (size_t i = 0; i < label_names.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += label_names[i];
      out += "=\"";
      AppendEscaped(out, label_values[i], true);
      out.push_back('"');
    }
    if (le != nullptr) {
      if (!label_names.empty()) out.push_back(',');
      out += "le=\"";
      out += *le;
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out += FormatMetricValue(value);
  out.push_back('\n');
}

}  // namespace

std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "untyped";
}

const std::vector<double>& DefaultHistogramBuckets() {
  static const std::vector<double> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return kBuckets;
}

std::string FormatMetricValue(double v) {
  // NaN and infinities are handled first because their to_chars text has no exponent for the code
  // below to find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest scientific text is made first to learn the decimal exponent, which then picks the
  // form. 0.5 becomes 5e-01, has exponent -1 and is rewritten as 0.5; 1000000 has exponent 6 and
  // stays 1e+06.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  int exponent = 0;
  // std::from_chars rejects a leading plus sign, so it is skipped; a minus sign is parsed.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(sci);
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

void Counter::Inc(double delta) const {
  // Written as !(delta >= 0) rather than delta < 0 so that NaN is refused too. Positive infinity
  // passes that test and needs its own.
  if (cell_ == nullptr || !(delta >= 0) || std::isinf(delta)) return;
  cell_->value.fetch_add(delta, std::memory_order_relaxed);
}

double Counter::Value() const { return cell_ == nullptr ? 0 : cell_->value.load(std::memory_order_relaxed); }

void Gauge::Set(double v) const {
  if (cell_ != nullptr) cell_->value.store(v, std::memory_order_relaxed);
}

// One atomic addition, so concurrent calls don't lose each other's changes as a Value() followed
// by Set() could. Inc and Dec go through here.
void Gauge::Add(double delta) const {
  if (cell_ != nullptr) cell_->value.fetch_add(delta, std::memory_order_relaxed);
}

double Gauge::Value() const { return cell_ == nullptr ? 0 : cell_->value.load(std::memory_order_relaxed); }

void Histogram::Observe(double v) const {
  if (cell_ == nullptr) return;
  const std::vector<double>& bounds = family_->buckets;
  size_t index = bounds.size();  // +Inf, also for NaN
  if (!std::isnan(v)) {
    // The first bound not below `v` takes it, so a value equal to a bound falls in that bucket:
    // with bounds {1, 5}, 1 gives index 0, 3 gives 1 and 9 gives 2, the +Inf count. NaN would come
    // out as index 0 here, hence the test before.
    index = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
  }
  // The index is in range for the detached cell as well, since it is built with the same number of
  // counts.
  cell_->bucket_counts[index].fetch_add(1, std::memory_order_relaxed);
  cell_->sum.fetch_add(v, std::memory_order_relaxed);
}

template <typename Series>
Series MetricFamily<Series>::WithLabels(std::initializer_list<std::string_view> values) const {
  return family_ == nullptr ? Series() : Series(family_->Series(values), family_);
}

template <typename Series>
Series MetricFamily<Series>::WithLabels(std::span<const std::string> values) const {
  return family_ == nullptr ? Series() : Series(family_->Series(values), family_);
}

// The member templates are defined in this source file, so other files can link only to the
// instantiations listed here. A new kind of series needs its own line.
template class MetricFamily<Counter>;
template class MetricFamily<Gauge>;
template class MetricFamily<Histogram>;

// Defaulted here, where Family is complete: the header only declares it, and destroying the map's
// unique_ptrs needs the full type.
MetricRegistry::MetricRegistry() = default;
MetricRegistry::~MetricRegistry() = default;

Result<Family*> MetricRegistry::Register(std::string_view name, std::string_view help, MetricType type,
                                         std::vector<std::string> label_names, std::vector<double> buckets) {
  // Dropped before the check, which refuses infinite bounds, and before the comparison below, so
  // {1, 5, +Inf} and {1, 5} count as the same definition.
  if (type == MetricType::kHistogram && !buckets.empty() && std::isinf(buckets.back()) && buckets.back() > 0) {
    buckets.pop_back();  // +Inf is always there
  }
  if (Error e = CheckDefinition(name, type, label_names, buckets)) return e;
  // Held from the lookup to the insertion, so two threads registering one name get the same
  // family.
  MutexLock lock(mu_);
  auto it = families_.find(name);
  if (it != families_.end()) {
    const Family& f = *it->second;
    if (f.help != help || f.type != type || f.label_names != label_names || f.buckets != buckets) {
      return Error::New(StrCat("metric ", GoQuote(name), " is already registered with a different definition"));
    }
    return it->second.get();
  }
  auto family =
      std::make_unique<Family>(std::string(name), std::string(help), type, std::move(label_names), std::move(buckets));
  // Creates the single series of a family without labels, so it is exported at 0 before its first
  // update. Labelled families stay empty until WithLabels is called.
  if (family->label_names.empty()) family->Series(std::vector<std::string>{});
  Family* raw = family.get();
  families_.emplace(std::string(name), std::move(family));
  return raw;
}

Result<CounterFamily> MetricRegistry::RegisterCounter(std::string_view name, std::string_view help,
                                                      std::vector<std::string> label_names) {
  auto f = Register(name, help, MetricType::kCounter, std::move(label_names), {});
  if (!f.ok()) return f.error();
  // The handle borrows the family; `families_` remains its owner.
  return CounterFamily(*f);
}

Result<GaugeFamily> MetricRegistry::RegisterGauge(std::string_view name, std::string_view help,
                                                  std::vector<std::string> label_names) {
  auto f = Register(name, help, MetricType::kGauge, std::move(label_names), {});
  if (!f.ok()) return f.error();
  return GaugeFamily(*f);
}

Result<HistogramFamily> MetricRegistry::RegisterHistogram(std::string_view name, std::string_view help,
                                                          std::vector<std::string> label_names,
                                                          std::vector<double> buckets) {
  auto f = Register(name, help, MetricType::kHistogram, std::move(label_names), std::move(buckets));
  if (!f.ok()) return f.error();
  return HistogramFamily(*f);
}

// Collectors run in the order added, on every Snapshot. Concurrent snapshots may run the same one
// at once, so it must tolerate that, and it must not gather from this registry itself, which would
// recurse.
void MetricRegistry::AddCollector(Collector collector) {
  MutexLock lock(mu_);
  collectors_.push_back(std::move(collector));
}

Result<std::vector<MetricFamilyData>> MetricRegistry::Snapshot() const {
  std::vector<MetricFamilyData> families;
  std::vector<Collector> collectors;
  {
    MutexLock lock(mu_);
    for (const auto& [name, family] : families_) {
      MetricFamilyData data = family->Snapshot();
      // A labelled family without series yet is left out entirely, with its help and type lines.
      if (!data.series.empty()) families.push_back(std::move(data));
    }
    // Copied so that the list can be walked after the lock is released, even if AddCollector runs
    // meanwhile.
    collectors = collectors_;
  }
  // Collectors run without the registry's lock: they may read files.
  for (const Collector& collect : collectors) {
    std::vector<MetricFamilyData> collected;
    // One failing collector fails the whole snapshot; families gathered so far are discarded.
    if (Error e = collect(collected)) return Error::Wrapf("gathering metrics", e);
    for (MetricFamilyData& f : collected) {
      if (Error e = NormalizeCollected(f)) return Error::Wrapf("gathering metrics", e);
      if (!f.series.empty()) families.push_back(std::move(f));
    }
  }
  std::stable_sort(families.begin(), families.end(),
                   [](const MetricFamilyData& a, const MetricFamilyData& b) { return a.name < b.name; });
  // Registration keeps names unique only among registered families. This also catches a collector
  // repeating a registered name or that of another collector.
  for (size_t i = 1; i < families.size(); ++i) {
    if (families[i].name == families[i - 1].name) {
      return Error::New(StrCat("gathering metrics: metric family ", GoQuote(families[i].name), " was gathered twice"));
    }
  }
  return families;
}

Result<std::string> MetricRegistry::Gather() const {
  auto families = Snapshot();
  if (!families.ok()) return families.error();
  return FormatExposition(*families);
}

// Indexes label values and cumulative counts without checks, relying on the sizes that Snapshot's
// families have. It writes families and series in the order given.
std::string FormatExposition(std::span<const MetricFamilyData> families) {
  std::string out;
  std::string le;
  for (const MetricFamilyData& f : families) {
    out += "# HELP ";
    out += f.name;
    out.push_back(' ');
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out.push_back(' ');
    out += MetricTypeName(f.type);
    out.push_back('\n');
    for (const MetricFamilyData::Series& s : f.series) {
      if (f.type != MetricType::kHistogram) {
        AppendSample(out, f.name, "", f.label_names, s.label_values, nullptr, s.value);
        continue;
      }
      // Bounds {1, 5} with cumulative counts {2, 5} and count 6 give bucket lines le="1" 2, le="5"
      // 5 and le="+Inf" 6, followed by the sum and the count of 6.
      for (size_t i = 0; i < f.buckets.size(); ++i) {
        le = FormatMetricValue(f.buckets[i]);
        AppendSample(out, f.name, "_bucket", f.label_names, s.label_values, &le,
                     static_cast<double>(s.cumulative_counts[i]));
      }
      le = "+Inf";
      AppendSample(out, f.name, "_bucket", f.label_names, s.label_values, &le, static_cast<double>(s.count));
      AppendSample(out, f.name, "_sum", f.label_names, s.label_values, nullptr, s.sum);
      AppendSample(out, f.name, "_count", f.label_names, s.label_values, nullptr, static_cast<double>(s.count));
    }
  }
  return out;
}

MetricRegistry& DefaultRegistry() {
  // A local static is initialized once even when threads race for the first call, so no caller
  // sees the registry before its metrics are added. The two functions must use the registry passed
  // to them, as calling DefaultRegistry() there would re-enter this initialization.
  static MetricRegistry* registry = [] {
    auto* r = new MetricRegistry();  // never destroyed: handles may be used until exit
    AddProcessMetrics(*r);
    AddRuntimeMetrics(*r);
    return r;
  }();
  return *registry;
}

}  // namespace quarnix
