#include "pkg/plugin/fields/logs_frame.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/page_vector.h"
#include "base/strings.h"
#include "pkg/plugin/fields/frame_type.h"
#include "pkg/plugin/fields/table_cells.h"

namespace quarnix {

namespace {

constexpr FrameType kLogLines = {"log-lines", 0, 0, "logs"};

// A text column written row by row into the buffers its field then adopts,
// so the texts are not copied again.
class TextColumn {
 public:
  TextColumn(size_t rows, size_t bytes) {
    offsets_.reserve(rows + 1);
    offsets_.push_back(0);
    text_.reserve(bytes);
  }

  void Append(std::string_view value) {
    text_.append(value.data(), value.size());
    // Past what 32-bit offsets reach the field refuses the column (AddTo).
    offsets_.push_back(static_cast<int32_t>(text_.size()));
  }

  // Adds the field `name` of kind `kind` with the column's values to `frame`.
  Error AddTo(Frame& frame, std::string name, FieldKind kind) {
    Field* field = frame.AddField(std::make_unique<Field>(std::move(name), kind));
    const size_t rows = offsets_.size() - 1;
    return field->AdoptUnchecked(rows, {}, std::move(offsets_), std::move(text_));
  }

 private:
  PageVector<int32_t> offsets_;
  PageVector<char> text_;
};

// Appends `value` as a logfmt value: as it is, or quoted and escaped when it
// holds a blank, a control character, a quote or =. Runs that need no escape
// are copied whole.
void AppendLogfmtValue(std::string_view value, std::string& out) {
  const bool quoted = std::any_of(value.begin(), value.end(),
                                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '='; });
  if (!quoted) {
    out.append(value);
    return;
  }
  out.push_back('"');
  size_t run = 0;  // the start of the bytes not yet written
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) continue;
    out.append(value.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(value.substr(run));
  out.push_back('"');
}

// The text of one cell: a text cell as it stands, any other written into
// `scratch` by AppendCellText.
std::string_view CellText(const Field& field, size_t row, std::string& scratch) {
  if (field.kind() == FieldKind::kString) return field.TextAt(row);
  scratch.clear();
  AppendCellText(field, row, scratch);
  return scratch;
}

// Appends the value of `field` at `row` as a JSON string. Only a text can
// need an escape: numbers, times and truth values are written as they are.
void AppendJsonCellText(const Field& field, size_t row, std::string& out) {
  if (field.kind() == FieldKind::kString) {
    AppendJsonString(out, field.TextAt(row));
    return;
  }
  out.push_back('"');
  AppendCellText(field, row, out);
  out.push_back('"');
}

// The bytes the texts of `rows` rows of `table` take, as an estimate: every
// text column's bytes, and for each cell its column's name and room for a
// number or time.
size_t TextEstimate(const Frame& table) {
  size_t bytes = 0;
  size_t per_row = 2;
  for (const auto& field : table.fields()) {
    if (field->kind() == FieldKind::kString) bytes += field->TextBytes().size();
    per_row += field->name().size() + (field->kind() == FieldKind::kString ? 6 : 30);
  }
  return bytes + table.Rows() * per_row;
}

// 64-bit hashes of a row's cells, combined into the row's; not for
// security, only so that ids of different rows seldom meet.
uint64_t HashMix(uint64_t h, uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

uint64_t Load64(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

uint64_t Load32(const char* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// A text 8 bytes at a time, the last word overlapping the one before it
// (the length tells such texts apart). Cells hash independently of each
// other, so that the processor works on several at once.
uint64_t HashText(std::string_view s) {
  const char* const p = s.data();
  const size_t n = s.size();
  uint64_t h = HashMix(0x243F6A8885A308D3ULL, n);
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) h = HashMix(h, Load64(p + i));
    return HashMix(h, Load64(p + n - 8));
  }
  if (n >= 4) return HashMix(h, Load32(p) | Load32(p + n - 4) << 32);
  if (n > 0) {
    const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    return HashMix(h, byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
  }
  return h;
}

// The hash of the value of `field` at `row`: a text by its bytes, any other
// value by its bits.
uint64_t HashCell(const Field& field, size_t row) {
  switch (field.kind()) {
    case FieldKind::kString: return HashText(field.TextAt(row));
    case FieldKind::kFloat64: return HashMix(1, std::bit_cast<uint64_t>(field.Float64At(row)));
    case FieldKind::kTime: return HashMix(2, static_cast<uint64_t>(field.TimeAt(row)));
    case FieldKind::kBool: return HashMix(3, field.BoolAt(row) ? 1 : 0);
    default: return 4;  // the table frame holds no other kinds
  }
}

// The id column: each row's hash in hex, with "_<n>" for the n-th later
// row of the same hash (a row repeated whole). The hashes seen are kept in
// an open-addressing table, at least half empty, where 0 marks an empty slot
// (a hash of 0 is kept as 1: its id still differs from every other row's by
// the count).
TextColumn IdColumn(const std::vector<uint64_t>& hashes) {
  const size_t rows = hashes.size();
  const size_t slots = std::bit_ceil(std::max<size_t>(16, rows * 2));
  const int shift = 64 - std::countr_zero(slots);
  std::vector<uint64_t> keys(slots, 0);
  std::vector<uint32_t> seen(slots, 0);
  TextColumn ids(rows, rows * 16);
  std::string id;
  for (size_t r = 0; r < rows; ++r) {
    const uint64_t key = hashes[r] != 0 ? hashes[r] : 1;
    size_t slot = key >> shift;
    while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & (slots - 1);
    uint32_t repeat = 0;
    if (keys[slot] == key) {
      repeat = ++seen[slot];
    } else {
      keys[slot] = key;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    id.resize(16);
    for (int d = 0; d < 16; ++d) id[15 - d] = kHex[(hashes[r] >> (4 * d)) & 0xF];
    if (repeat > 0) StrAppend(id, "_", repeat);
    ids.Append(id);
  }
  return ids;
}

// The first text column of `table` with one of `names`, any letter case.
std::optional<size_t> TextColumnNamed(const Frame& table, std::initializer_list<std::string_view> names) {
  const std::vector<std::unique_ptr<Field>>& fields = table.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->kind() != FieldKind::kString) continue;
    for (std::string_view n : names) {
      if (EqualsIgnoreCase(fields[i]->name(), n)) return i;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Frame>> LogsFrame(std::string_view name, std::unique_ptr<Frame> owned_table,
                                         std::span<const uint64_t> null_cells, const LogColumnNames& columns,
                                         std::string_view executed_query) {
  Frame& table = *owned_table;
  std::vector<std::unique_ptr<Field>>& fields = table.fields();
  std::optional<size_t> time = ColumnNamed(table, columns.time);
  if (!time || fields[*time]->kind() != FieldKind::kTime) time = FirstColumnOfKind(table, FieldKind::kTime);
  if (!time) return Error::New("the logs format needs a time column (of type timestamp), and the answer has none");
  std::optional<size_t> message = ColumnNamed(table, columns.message);
  if (!message) message = TextColumnNamed(table, {"message", "msg"});
  std::optional<size_t> level = ColumnNamed(table, columns.level);
  if (!level) level = TextColumnNamed(table, {"level", "severity"});
  std::vector<size_t> label_columns;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != *time && i != message && i != level) label_columns.push_back(i);
  }
  // A text column moves into the frame as it stands (a null cell is already
  // an empty text there); a column of another kind is written as text.
  const bool move_message = message && fields[*message]->kind() == FieldKind::kString;
  const bool move_level = level && fields[*level]->kind() == FieldKind::kString && level != message;

  const size_t rows = table.Rows();
  const NullCellSet nulls(null_cells, table);
  const Field& times = *fields[*time];
  const size_t estimate = TextEstimate(table);
  // Only the columns written here take room.
  const bool write_level = level && !move_level;
  TextColumn body(move_message ? 0 : rows, move_message ? 0 : message ? rows * 8 : estimate);
  TextColumn severity(write_level ? rows : 0, write_level ? rows * 8 : 0);
  TextColumn labels(rows, estimate);
  // What goes before each value: "name=" in the body, "name": in the labels.
  std::vector<std::string> logfmt_keys(fields.size()), label_keys(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    logfmt_keys[i] = StrCat(fields[i]->name(), "=");
    AppendJsonString(label_keys[i], fields[i]->name());
    label_keys[i].push_back(':');
  }
  std::vector<uint64_t> hashes(rows);
  std::string line, labels_json, scratch;
  for (size_t r = 0; r < rows; ++r) {
    if (!message) {
      line.clear();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i == *time || nulls.Contains(r, i)) continue;
        if (!line.empty()) line.push_back(' ');
        line.append(logfmt_keys[i]);
        AppendLogfmtValue(CellText(*fields[i], r, scratch), line);
      }
      body.Append(line);
    } else if (!move_message) {
      body.Append(nulls.Contains(r, *message) ? std::string_view() : CellText(*fields[*message], r, scratch));
    }
    if (write_level) {
      severity.Append(nulls.Contains(r, *level) ? std::string_view() : CellText(*fields[*level], r, scratch));
    }
    labels_json.assign("{");
    for (size_t i : label_columns) {
      if (nulls.Contains(r, i)) continue;
      if (labels_json.size() > 1) labels_json.push_back(',');
      labels_json.append(label_keys[i]);
      AppendJsonCellText(*fields[i], r, labels_json);
    }
    labels_json.push_back('}');
    labels.Append(labels_json);
    // The row's time and cells make its id (the body and labels are made of them).
    uint64_t hash = HashMix(0, static_cast<uint64_t>(times.TimeAt(r)));
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i != *time) hash = HashMix(hash, nulls.Contains(r, i) ? i : HashCell(*fields[i], r));
    }
    hashes[r] = hash;
  }

  auto frame = std::make_unique<Frame>(std::string(name));
  frame->SetRefID(table.refId());
  frame->set_meta(FrameTypeMeta(kLogLines, executed_query));
  // Moves a column of the table into the frame under the name `as`.
  const auto move = [&](size_t column, std::string as) {
    std::unique_ptr<Field> field = std::move(fields[column]);
    field->set_name(std::move(as));
    frame->AddField(std::move(field));
  };
  move(*time, "timestamp");
  if (move_message) {
    move(*message, "body");
  } else if (Error err = body.AddTo(*frame, "body", FieldKind::kString)) {
    return err;
  }
  if (move_level) {
    move(*level, "severity");
  } else if (write_level) {
    if (Error err = severity.AddTo(*frame, "severity", FieldKind::kString)) return err;
  }
  if (Error err = IdColumn(hashes).AddTo(*frame, "id", FieldKind::kString)) return err;
  if (Error err = labels.AddTo(*frame, "labels", FieldKind::kJson)) return err;
  return frame;
}

}  // namespace quarnix
