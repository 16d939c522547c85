#include "pkg/plugin/fields/series_frame.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/plugin/fields/frame_type.h"
#include "pkg/plugin/fields/table_cells.h"

namespace quarnix {

namespace {

constexpr FrameType kTimeSeriesMulti = {"timeseries-multi", 0, 1, ""};

using Labels = std::map<std::string, std::string>;

struct Series {
  std::optional<Labels> labels;  // none without text columns
  std::vector<size_t> rows;      // ascending time, then answer order; empty with every_row
  bool in_answer_order = true;   // `rows` ascend
  bool every_row = false;        // every row of the answer, whose times ascend, in answer order

  size_t Points(const Frame& table) const { return every_row ? table.Rows() : rows.size(); }
  // Calls `f` with each row of the series in turn.
  template <typename F>
  void ForEachRow(const Frame& table, F f) const {
    if (!every_row) {
      for (size_t r : rows) f(r);
      return;
    }
    for (size_t r = 0; r < table.Rows(); ++r) f(r);
  }
};

// The answer's rows grouped by their labels, series in order of first row.
std::vector<Series> GroupRows(const Frame& table, const NullCellSet& nulls, const std::vector<size_t>& label_columns,
                              const Field& times) {
  const std::vector<std::unique_ptr<Field>>& fields = table.fields();
  std::vector<Series> series;
  if (label_columns.empty() && table.Rows() > 0) {  // one series of every row
    Series& all = series.emplace_back();
    const std::span<const int64_t> time_column(reinterpret_cast<const int64_t*>(times.FixedBytes().data()),
                                               table.Rows());
    if (std::is_sorted(time_column.begin(), time_column.end())) {
      // Rows in time order, as answers mostly are, need no list of rows.
      all.every_row = true;
    } else {
      all.rows.resize(table.Rows());
      std::iota(all.rows.begin(), all.rows.end(), size_t{0});
    }
  }
  std::unordered_map<std::string, size_t> by_key;
  std::string key;
  for (size_t r = 0; r < table.Rows() && !label_columns.empty(); ++r) {
    // The key: per label column a present mark and the value's length and
    // bytes, so that no two label sets share one.
    key.clear();
    for (size_t i : label_columns) {
      if (nulls.Contains(r, i)) {
        key.push_back('\0');
        continue;
      }
      const std::string_view text = fields[i]->TextAt(r);
      key.push_back('\1');
      key.append(std::to_string(text.size())).push_back(':');
      key.append(text);
    }
    auto [it, added] = by_key.try_emplace(key, series.size());
    if (added) {
      Labels& labels = series.emplace_back().labels.emplace();
      for (size_t i : label_columns) {
        if (!nulls.Contains(r, i)) labels[fields[i]->name()] = std::string(fields[i]->TextAt(r));
      }
    }
    series[it->second].rows.push_back(r);
  }
  for (Series& s : series) {
    const auto earlier = [&](size_t a, size_t b) { return times.TimeAt(a) < times.TimeAt(b); };
    if (!std::is_sorted(s.rows.begin(), s.rows.end(), earlier)) {
      std::stable_sort(s.rows.begin(), s.rows.end(), earlier);
      s.in_answer_order = false;
    }
  }
  return series;
}

}  // namespace

Result<std::vector<std::unique_ptr<Frame>>> SeriesFrames(const Frame& table, std::span<const uint64_t> null_cells,
                                                         std::string_view executed_query) {
  const std::vector<std::unique_ptr<Field>>& fields = table.fields();
  const std::optional<size_t> time = FirstColumnOfKind(table, FieldKind::kTime);
  if (!time) {
    return Error::New("the time_series format needs a time column (of type timestamp), and the answer has none");
  }
  std::vector<size_t> value_columns, label_columns;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->kind() == FieldKind::kFloat64) value_columns.push_back(i);
    if (fields[i]->kind() == FieldKind::kString) label_columns.push_back(i);
  }
  if (value_columns.empty()) return Error::New("the time_series format needs a number column, and the answer has none");

  const NullCellSet nulls(null_cells, table);
  const Field& times = *fields[*time];
  std::vector<Series> series = GroupRows(table, nulls, label_columns, times);
  if (series.empty()) series.emplace_back();  // an answer without rows: one empty frame per value column
  const std::string meta = FrameTypeMeta(kTimeSeriesMulti, executed_query);

  std::vector<std::unique_ptr<Frame>> frames;
  frames.reserve(value_columns.size() * series.size());
  std::vector<int64_t> point_times;
  std::vector<double> point_values;
  std::span<const int64_t> point_times_view;
  std::span<const double> point_values_view;
  for (size_t v : value_columns) {
    const Field& values = *fields[v];
    for (const Series& s : series) {
      auto frame = std::make_unique<Frame>(values.name());
      frame->SetRefID(table.refId());
      frame->set_meta(meta);
      Field* time_field = frame->AddField(std::make_unique<Field>("time", FieldKind::kTime));
      Field* value_field = frame->AddField(std::make_unique<Field>(values.name(), FieldKind::kFloat64, s.labels));
      // Every row in answer order, none null: the columns as they stand.
      const size_t points = s.Points(table);
      const bool whole = points == table.Rows() && s.in_answer_order && !nulls.AnyIn(v);
      if (whole) {
        point_times_view = {reinterpret_cast<const int64_t*>(times.FixedBytes().data()), points};
        point_values_view = {reinterpret_cast<const double*>(values.FixedBytes().data()), points};
      } else {
        point_times.clear();
        point_values.clear();
        point_times.reserve(points);  // at once, not by doubling: these are large
        point_values.reserve(points);
        s.ForEachRow(table, [&](size_t r) {
          if (nulls.Contains(r, v)) return;
          point_times.push_back(times.TimeAt(r));
          point_values.push_back(values.Float64At(r));
        });
        point_times_view = point_times;
        point_values_view = point_values;
      }
      if (Error err = time_field->AppendTimes(point_times_view)) return err;
      if (Error err = value_field->AppendFloat64s(point_values_view)) return err;
      frames.push_back(std::move(frame));
    }
  }
  return frames;
}

}  // namespace quarnix
