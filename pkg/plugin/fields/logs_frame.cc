#include "pkg/plugin/fields/logs_frame.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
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

  // Appends `value` and returns the column's copy of it.
  std::string_view Append(std::string_view value) {
    text_.append(value.data(), value.size());
    // Past what 32-bit offsets reach the field refuses the column (AddTo).
    offsets_.push_back(static_cast<int32_t>(text_.size()));
    return {text_.end() - value.size(), value.size()};
  }

  // A value written in place: Begin() is where it starts; Room(p, n) makes
  // room for `n` more bytes at `p`, the end of what is written so far, and
  // returns where that end is now (the text may move); End(p) ends the
  // value there and returns it.
  char* Begin() { return text_.data() + text_.size(); }
  char* Room(char* p, size_t n) {
    const size_t used = static_cast<size_t>(p - text_.data());
    if (text_.capacity() - used >= n) return p;
    const size_t start = text_.size();
    text_.Extend(used - start);  // so that the move keeps what the value has so far
    text_.reserve(std::max(used + n, text_.capacity() * 2));
    text_.Truncate(start);
    return text_.data() + used;
  }
  std::string_view End(char* p) {
    const size_t start = text_.size();
    text_.Extend(static_cast<size_t>(p - text_.data()) - start);
    offsets_.push_back(static_cast<int32_t>(text_.size()));
    return {text_.data() + start, text_.size() - start};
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

// A column of the labels: where it is in the table, and what goes before
// its value in a row's object (a comma and its name as a JSON key).
struct LabelColumn {
  const Field* field;
  size_t column;
  std::string key;
};

// Texts longer than this are escaped through a scratch string, so that a
// row does not ask for room for six times a long text's size.
constexpr size_t kLongText = 4096;

// Writes row `r`'s labels object into `labels`, each value as a JSON
// string (only a text can need an escape), and returns it.
std::string_view WriteLabels(TextColumn& labels, std::span<const LabelColumn> columns, const NullCellSet& nulls,
                             size_t r, std::string& scratch) {
  constexpr size_t kBraces = 2;  // asked for with every value, for the object's closing brace
  char* p = labels.Room(labels.Begin(), kBraces);
  for (const LabelColumn& c : columns) {
    if (nulls.Contains(r, c.column)) continue;
    const Field& field = *c.field;
    if (field.kind() != FieldKind::kString) {
      p = labels.Room(p, c.key.size() + kMaxCellTextBytes + 2 + kBraces);
      p = CopyText(p, c.key);
      *p++ = '"';
      p = WriteCellText(field, r, p);
      *p++ = '"';
      continue;
    }
    const std::string_view text = field.TextAt(r);
    if (text.size() <= kLongText) {
      p = labels.Room(p, c.key.size() + JsonStringMaxBytes(text.size()) + kBraces);
      p = WriteJsonString(CopyText(p, c.key), text);
    } else {
      scratch.clear();
      AppendJsonString(scratch, text);
      p = labels.Room(p, c.key.size() + scratch.size() + kBraces);
      p = CopyText(CopyText(p, c.key), scratch);
    }
  }
  // The first value's comma becomes the object's opening brace.
  char* const begin = labels.Begin();
  if (p == begin) {
    *p++ = '{';
  } else {
    *begin = '{';
  }
  *p++ = '}';
  return labels.End(p);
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

// 64-bit hashes of the texts a row shows, combined into the row's; not for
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

// The 128-bit product of `a` and `b`, its halves folded into one.
uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// A text 16 bytes at a time, each piece folded with keys that change with
// its place and the results summed: the pieces do not wait on each other,
// so the processor works on several at once. The last piece overlaps the
// one before it (the length tells such texts apart).
uint64_t HashText(std::string_view s) {
  const char* const p = s.data();
  const size_t n = s.size();
  uint64_t h = HashMix(0x243F6A8885A308D3ULL, n);
  if (n > 16) {
    for (size_t i = 0; i + 16 < n; i += 16) {
      h += Fold(Load64(p + i) ^ (0x13198A2E03707344ULL + i), Load64(p + i + 8) ^ (0xA4093822299F31D0ULL - i));
    }
    return h + Fold(Load64(p + n - 16) ^ 0x082EFA98EC4E6C89ULL, Load64(p + n - 8) ^ 0x452821E638D01377ULL);
  }
  if (n >= 8) return HashMix(HashMix(h, Load64(p)), Load64(p + n - 8));
  if (n >= 4) return HashMix(h, Load32(p) | Load32(p + n - 4) << 32);
  if (n > 0) {
    const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    return HashMix(h, byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
  }
  return h;
}

// The id column: each row's hash in hex, with "_<n>" for the n-th later
// row of the same hash (a row repeated whole). The hashes seen are kept in
// an open-addressing table, at least half empty, where 0 marks an empty slot
// (a hash of 0 is kept as 1: its id still differs from every other row's by
// the count).
TextColumn IdColumn(const PageVector<uint64_t>& hashes) {
  const size_t rows = hashes.size();
  const size_t slots = std::bit_ceil(std::max<size_t>(16, rows * 2));
  const int shift = 64 - std::countr_zero(slots);
  // Taken from the page cache rather than the heap, as the columns are.
  PageVector<uint64_t> keys;
  keys.append(slots, 0);
  PageVector<uint32_t> seen;
  seen.append(slots, 0);
  PageVector<uint32_t> repeats;
  repeats.append(rows, 0);
  // The repeats are counted in a pass of their own, so that the lookups of
  // many rows (the table is larger than the processor's nearest caches) are
  // under way at once.
  for (size_t r = 0; r < rows; ++r) {
    const uint64_t key = hashes[r] != 0 ? hashes[r] : 1;
    size_t slot = key >> shift;
    while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & (slots - 1);
    if (keys[slot] == key) {
      repeats[r] = ++seen[slot];
    } else {
      keys[slot] = key;
    }
  }
  TextColumn ids(rows, rows * 16);
  for (size_t r = 0; r < rows; ++r) {
    static constexpr char kHex[] = "0123456789abcdef";
    char* p = ids.Room(ids.Begin(), 16 + 1 + std::numeric_limits<uint32_t>::digits10 + 1);
    for (int d = 0; d < 16; ++d) p[15 - d] = kHex[(hashes[r] >> (4 * d)) & 0xF];
    p += 16;
    if (repeats[r] > 0) {
      *p++ = '_';
      p = std::to_chars(p, p + std::numeric_limits<uint32_t>::digits10 + 1, repeats[r]).ptr;
    }
    ids.End(p);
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
  std::vector<std::string> logfmt_keys(fields.size());  // "name=" before each value of the body
  for (size_t i = 0; i < fields.size(); ++i) logfmt_keys[i] = StrCat(fields[i]->name(), "=");
  std::vector<LabelColumn> label_columns;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i == *time || i == message || i == level) continue;
    LabelColumn& c = label_columns.emplace_back(LabelColumn{fields[i].get(), i, ","});
    AppendJsonString(c.key, fields[i]->name());
    c.key.push_back(':');
  }
  PageVector<uint64_t> hashes;
  hashes.Extend(rows);
  std::string line, scratch;
  for (size_t r = 0; r < rows; ++r) {
    std::string_view body_text;
    if (move_message) {
      body_text = fields[*message]->TextAt(r);
    } else if (!message) {
      line.clear();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i == *time || nulls.Contains(r, i)) continue;
        if (!line.empty()) line.push_back(' ');
        line.append(logfmt_keys[i]);
        AppendLogfmtValue(CellText(*fields[i], r, scratch), line);
      }
      body_text = body.Append(line);
    } else {
      body_text =
          body.Append(nulls.Contains(r, *message) ? std::string_view() : CellText(*fields[*message], r, scratch));
    }
    std::string_view severity_text;
    if (move_level) {
      severity_text = fields[*level]->TextAt(r);
    } else if (write_level) {
      severity_text =
          severity.Append(nulls.Contains(r, *level) ? std::string_view() : CellText(*fields[*level], r, scratch));
    }
    const std::string_view labels_text = WriteLabels(labels, label_columns, nulls, r, scratch);
    // The id is made of what the row shows: its time, body, severity and labels.
    uint64_t hash = HashMix(0, static_cast<uint64_t>(times.TimeAt(r)));
    hash = HashMix(hash, HashText(body_text));
    hash = HashMix(hash, HashText(severity_text));
    hashes[r] = HashMix(hash, HashText(labels_text));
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
